// relaysim's --fault over any text. A fault taken is a sound one, named by
// the text's kind, and written out with every key it parses back to itself;
// a text refused is refused with or without a place for the reason, and the
// reason stays short however long the text.
//
// Input: the text, every byte of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "CardChain.h"
#include "FuzzSupport.h"

namespace {

using morvane::sim::Fault;

// The longest reason: the echoed parts of the text are cut after forty
// characters each, and a character shows as at most eight (a C1 control
// byte pair as \xNN\xNN); two such parts and the words around them.
constexpr std::size_t kLongestReason = 1024;

std::string Written(const Fault& f) {
    return std::string(morvane::sim::FaultKindName(f.kind)) + ":frame=" + std::to_string(f.frame) +
           ",bytes=" + std::to_string(f.bytes) + ",count=" + std::to_string(f.count) + ",ms=" + std::to_string(f.ms) +
           ",exchanges=" + std::to_string(f.exchanges) + ",skip=" + std::to_string(f.skip);
}

bool Same(const Fault& a, const Fault& b) {
    return a.kind == b.kind && a.frame == b.frame && a.bytes == b.bytes && a.count == b.count && a.ms == b.ms &&
           a.exchanges == b.exchanges && a.skip == b.skip;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto fault = morvane::sim::ParseFault(text, &error);
    FUZZ_CHECK(fault.has_value() == morvane::sim::ParseFault(text, nullptr).has_value(),
               "taken or refused depending on whether the reason is asked for");

    if (!fault) {
        FUZZ_CHECK(!error.empty(), "refused without a reason");
        FUZZ_CHECK(error.size() <= kLongestReason, "a reason of " + std::to_string(error.size()) + " characters");
        return 0;
    }

    const std::string why = morvane::sim::CheckFault(*fault);
    FUZZ_CHECK(why.empty(), "a fault taken that is not sound: " + why);
    const std::string kind = morvane::sim::FaultKindName(fault->kind);
    FUZZ_CHECK(text.substr(0, kind.size()) == kind && (text.size() == kind.size() || text[kind.size()] == ':'),
               "kind " + kind + " from another name");

    const std::string again = Written(*fault);
    std::string againError;
    const auto back = morvane::sim::ParseFault(again, &againError);
    FUZZ_CHECK(back.has_value(), "'" + again + "' is refused: " + againError);
    FUZZ_CHECK(Same(*back, *fault), "'" + again + "' parses to another fault");
    return 0;
}
