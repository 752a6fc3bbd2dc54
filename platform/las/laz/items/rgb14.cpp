/*
 * Instantiates the layered RGB14 decoder and encoder here.
 */
#include "las/laz/items/rgb14.hpp"

namespace las::laz {

template class LayeredItemDecoder<Rgb14Item>;
template class LayeredItemEncoder<Rgb14Item>;

}  // namespace las::laz
