#include "las/laz/items/rgb14.hpp"

namespace las::laz {

template class LayeredItemDecoder<Rgb14Item>;
template class LayeredItemEncoder<Rgb14Item>;
template class LayeredItemDecoder<Nir14Item>;
template class LayeredItemEncoder<Nir14Item>;

}  // namespace las::laz
