// Frames and bytes as the tests, fuzz targets and benchmarks write and show
// them: a frame from its fields, its bytes on the wire, the frame log of a
// driver, and text for the messages of a failed check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "RelayCard.h"

using Bytes = std::vector<std::uint8_t>;

RelayFrame Frame(int c, int a, int d, int s);
RelayFrame Frame(int c, int a, int d);  // checksum completed
// The four bytes of Frame(c, a, d) as they go over the line.
Bytes FrameBytes(int c, int a, int d);

Bytes BytesOf(const RelayFrame& f);
// An object's bytes, to show that a call changed nothing it should not.
Bytes BytesOf(const void* object, std::size_t size);
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes Concat(std::initializer_list<RelayFrame> frames);

// "01 FE 0A" : a byte a field, blank between.
std::string Hex(const Bytes& b);
// "{1, 254, 10, 245}": the fields in decimal, in wire order.
std::string Describe(const RelayFrame& f);

// The frame log, head first. A log that loops or runs on past what one
// exchange may leave is cut one frame beyond that length, so that a broken
// log ends as a wrong result instead of a hang.
std::vector<RelayFrame> LogOf(CRelayCard& card);
inline constexpr std::size_t kLongestLog = 1 + CRelayCard::MaxFramesPerExchange;
