// The pppd relay's parsers of outside input (tests/pppd/RelayWire.h): the
// input is cut into HDLC frames as pppd's serial line would deliver it (in
// pieces whose size the first byte picks), every frame is framed again and
// must come back the same, and its PPP and CHAP fields must lie inside it;
// then the same bytes are read as the client's TLS stream of SSTP packets.

#include "../tests/pppd/RelayWire.h"

#include <algorithm>
#include <cstdlib>

using namespace tavro::pppd;

namespace {

bool inside(View part, View whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void checkFrame(View frame) {
    if (frame.size() > Deframer::maxFrame)
        std::abort();
    Deframer again;
    int frames = 0;
    again.feed(hdlcFrame(frame), [&](Deframer::Kind kind, View body) {
        ++frames;
        if (kind != Deframer::Kind::frame || !std::equal(body.begin(), body.end(), frame.begin(), frame.end()))
            std::abort();
    });
    if (frames != 1)
        std::abort();
    const auto ppp = parsePPP(frame);
    if (!ppp)
        return;
    if (!inside(ppp->info, frame))
        std::abort();
    const auto control = parseControl(ppp->info);
    if (!control)
        return;
    if (!inside(control->data, ppp->info))
        std::abort();
    if (const auto chap = parseChapResponse(*control)) {
        if (!inside(chap->ntResponse, control->data) || chap->ntResponse.size() != 24)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = data[0] % 16 + 1;
    const View line(data + 1, size - 1);

    Deframer deframer;
    for (std::size_t at = 0; at < line.size(); at += piece)
        deframer.feed(line.subspan(at, std::min(piece, line.size() - at)), [](Deframer::Kind kind, View body) {
            if (kind == Deframer::Kind::frame)
                checkFrame(body);
            else if (body.size() > Deframer::maxFrame)
                std::abort();
        });

    Bytes stream(line.begin(), line.end());
    Bytes packet;
    std::string error;
    while (takePacket(stream, packet, error)) {
        if (packet.size() < 4 || packet.size() > sstpMaxPacket)
            std::abort();
        if (!isControl(packet))
            continue;
        const auto message = parseControlMessage(packet, error);
        if (!message)
            continue;
        for (const auto& a : message->attributes) {
            if (!inside(a.value, packet))
                std::abort();
            if (const auto s = parseStatusInfo(a.value); s && !inside(s->value, a.value))
                std::abort();
            if (const auto b = parseCryptoBinding(a.value); b && b->compoundMac.size() != 32)
                std::abort();
        }
    }
    return 0;
}
