/*
 * Instantiates the layered WAVEPACKET14 decoder and encoder once, here.
 */
#include "las/laz/items/wavepacket14.hpp"

namespace las::laz {

template class LayeredItemDecoder<WavePacket14Item>;
template class LayeredItemEncoder<WavePacket14Item>;

}  // namespace las::laz
