/*
 * Compiles the NIR14 layered decoder and encoder once, here, for the extern declarations.
 */
#include "las/laz/items/nir14.hpp"

namespace las::laz {

template class LayeredItemDecoder<Nir14Item>;
template class LayeredItemEncoder<Nir14Item>;

}  // namespace las::laz
