// Throughput of the byte layer on the data path: reassembling a stream of
// 1400-byte data packets as TLS reads deliver it, and building data packets,
// each beside memcpy of the same bytes as the floor.

#include "Engine/SSTPWire.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace tavro {
namespace {

constexpr std::size_t packetSize = 1400;
constexpr std::size_t streamPackets = 750; // about 1 MiB

Bytes makeStream() {
    Bytes ip(packetSize - 8, 0x45);
    const Bytes pkt = sstpData(pppFrame(SSTPProto::pppIP, ip));
    Bytes stream;
    for (std::size_t i = 0; i < streamPackets; ++i)
        append(stream, pkt);
    return stream;
}

// Arg: the read size in bytes.
void BM_ReaderReassemble(benchmark::State& state) {
    const Bytes stream = makeStream();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        SSTPReader reader;
        std::size_t packets = 0;
        for (std::size_t off = 0; off < stream.size(); off += chunk) {
            reader.feed(ByteView(stream).subspan(off, std::min(chunk, stream.size() - off)));
            while (auto p = reader.next()) {
                benchmark::DoNotOptimize(p->pkt.data());
                ++packets;
            }
        }
        if (packets != streamPackets)
            state.SkipWithError("lost packets");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ReaderReassemble)->Arg(16 * 1024)->Arg(64 * 1024);

// The floor for reassembly: copying the stream once, in the same reads.
void BM_MemcpyStream(benchmark::State& state) {
    const Bytes stream = makeStream();
    Bytes dst(stream.size());
    const auto chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        for (std::size_t off = 0; off < stream.size(); off += chunk)
            std::memcpy(dst.data() + off, stream.data() + off, std::min(chunk, stream.size() - off));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_MemcpyStream)->Arg(16 * 1024)->Arg(64 * 1024);

void BM_BuildDataPacket(benchmark::State& state) {
    const Bytes ip(packetSize - 8, 0x45);
    for (auto _ : state) {
        Bytes pkt = sstpData(pppFrame(SSTPProto::pppIP, ip));
        benchmark::DoNotOptimize(pkt.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packetSize));
}
BENCHMARK(BM_BuildDataPacket);

// What the session sends: the same packet built in one buffer.
void BM_BuildDataPacketOneBuffer(benchmark::State& state) {
    const Bytes ip(packetSize - 8, 0x45);
    for (auto _ : state) {
        Bytes pkt = sstpPPPData(SSTPProto::pppIP, ip);
        benchmark::DoNotOptimize(pkt.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packetSize));
}
BENCHMARK(BM_BuildDataPacketOneBuffer);

// The floor for building: one copy of the datagram into a fresh buffer.
void BM_MemcpyPacket(benchmark::State& state) {
    const Bytes ip(packetSize - 8, 0x45);
    for (auto _ : state) {
        Bytes pkt(packetSize);
        std::memcpy(pkt.data() + 8, ip.data(), ip.size());
        benchmark::DoNotOptimize(pkt.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packetSize));
}
BENCHMARK(BM_MemcpyPacket);

} // namespace
} // namespace tavro
