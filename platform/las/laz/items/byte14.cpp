/*
 * Instantiates the BYTE14 layered decoder and encoder templates here.
 */
#include "las/laz/items/byte14.hpp"

namespace las::laz {

template class LayeredItemDecoder<Byte14Item>;
template class LayeredItemEncoder<Byte14Item>;

}  // namespace las::laz
