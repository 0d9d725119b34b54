// Micro-benchmarks: the answer check, the data-bit text of the dialog, and
// the frame log filled and cleared with 256 frames (the frame sent and the
// 255 answers of the longest chain's SETUP come to 257; 256 answers is the
// log such an exchange leaves behind the head).
//
// Runs under Google Benchmark; its usual flags apply (--benchmark_out=FILE
// --benchmark_out_format=json, --benchmark_repetitions=N, ...).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>
#include <vector>

#include "BenchSupport.h"
#include "Frames.h"
#include "MorvaneDlg.h"
#include "RelayCard.h"
// The driver's private frames, reached as the driver's own tests reach them.
#include "RelayCardProbe.h"

namespace {

constexpr int kLogFrames = 256;

// One answer check per iteration; args: command sent, and whether the
// answer is accepted (a refused one is reported, which is the dear path).
void BM_CheckResponse(benchmark::State& state) {
    CRelayCard card;
    const auto sent = static_cast<BYTE>(state.range(0));
    const bool accepted = state.range(1) != 0;
    CRelayCardProbe::WriteFrame(card) = Frame(sent, 1, 0);
    // An accepted answer carries the answer code; a refused one a checksum
    // that does not add up.
    RelayFrame answer = Frame(static_cast<BYTE>(255 - sent), 1, 0x5A);
    if (!accepted) answer.Checksum ^= 0xFF;
    CRelayCardProbe::ReadFrame(card) = answer;
    BOOL result = 0;
    for (auto _ : state) {
        result = card.CheckResponse();
        benchmark::DoNotOptimize(result);
    }
    if ((result != 0) != accepted) state.SkipWithError("the check gave an unexpected result");
}
BENCHMARK(BM_CheckResponse)
    ->ArgNames({"command", "accepted"})
    ->Args({SETUP, 1})
    ->Args({GET_PORT, 1})
    ->Args({TOGGLE, 1})
    ->Args({GET_PORT, 0});

// The eight " 1"/" 0" fields of one data byte, for every byte value in turn.
void BM_FormatDataBits(benchmark::State& state) {
    CMorvaneDlg dlg(nullptr, "/nonexistent");
    unsigned value = 0;
    for (auto _ : state) {
        QString text = dlg.FormatDataBits(static_cast<BYTE>(value++));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FormatDataBits);

void Fill(CRelayCard& card) {
    for (int i = 0; i < kLogFrames; ++i) {
        const auto a = static_cast<BYTE>(i);
        card.AppendReadFrame(254, a, 0x10, static_cast<BYTE>(254 ^ a ^ 0x10));
    }
}

// 256 frames appended to an empty log; each append walks to the end of the
// chain, as the log is defined to.
void BM_LogAppend256(benchmark::State& state) {
    CRelayCard card;
    for (auto _ : state) {
        Fill(card);
        state.PauseTiming();
        card.ClearReadFrames();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kLogFrames);
}
BENCHMARK(BM_LogAppend256);

void BM_LogClear256(benchmark::State& state) {
    CRelayCard card;
    for (auto _ : state) {
        state.PauseTiming();
        Fill(card);
        state.ResumeTiming();
        card.ClearReadFrames();
    }
    state.SetItemsProcessed(state.iterations() * kLogFrames);
}
BENCHMARK(BM_LogClear256);

// Both, as every exchange of a full chain does them.
void BM_LogAppendAndClear256(benchmark::State& state) {
    CRelayCard card;
    for (auto _ : state) {
        Fill(card);
        card.ClearReadFrames();
    }
    state.SetItemsProcessed(state.iterations() * kLogFrames);
}
BENCHMARK(BM_LogAppendAndClear256);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // FormatDataBits is a member of the dialog, which needs an application.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    // Driver objects that never opened a port report the restore and close
    // of the null handle when they go: those reports are no part of a figure.
    RecordingPlatform quiet;
    quiet.keep = 0;
    morvane::ScopedPlatform installed(quiet);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
