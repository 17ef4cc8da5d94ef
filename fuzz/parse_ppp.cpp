// Parses arbitrary bytes as one PPP frame and checks the result is a part of
// the input.

#include "Engine/SSTPWire.h"

#include <algorithm>
#include <cstdlib>

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const PPPFrame f = parsePPP(ByteView(data, size));
    if (f.info.size() > size)
        std::abort();
    if (!f.info.empty() && !std::equal(f.info.begin(), f.info.end(), data + size - f.info.size()))
        std::abort();
    return 0;
}
