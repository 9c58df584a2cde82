// Byte layout of BSON documents, shared by the encoder and the decoder.
#pragma once

#include <cstdint>

namespace quern::layout {

// Element type codes.
inline constexpr uint8_t kDouble = 0x01;
inline constexpr uint8_t kString = 0x02;
inline constexpr uint8_t kDocument = 0x03;
inline constexpr uint8_t kArray = 0x04;
inline constexpr uint8_t kBinary = 0x05;
inline constexpr uint8_t kUndefined = 0x06;
inline constexpr uint8_t kObjectId = 0x07;
inline constexpr uint8_t kBoolean = 0x08;
inline constexpr uint8_t kDatetime = 0x09;
inline constexpr uint8_t kNull = 0x0A;
inline constexpr uint8_t kRegex = 0x0B;
inline constexpr uint8_t kDBPointer = 0x0C;
inline constexpr uint8_t kCode = 0x0D;
inline constexpr uint8_t kSymbol = 0x0E;
inline constexpr uint8_t kCodeWithScope = 0x0F;
inline constexpr uint8_t kInt32 = 0x10;
inline constexpr uint8_t kTimestamp = 0x11;
inline constexpr uint8_t kInt64 = 0x12;
inline constexpr uint8_t kDecimal128 = 0x13;
inline constexpr uint8_t kMaxKey = 0x7F;
inline constexpr uint8_t kMinKey = 0xFF;

// Binary subtypes this module treats specially.
inline constexpr uint8_t kSubtypeGeneric = 0x00;
inline constexpr uint8_t kSubtypeOldBinary = 0x02;
inline constexpr uint8_t kSubtypeOldUuid = 0x03;
inline constexpr uint8_t kSubtypeUuid = 0x04;
inline constexpr uint8_t kSubtypeVector = 0x09;

// A vector's payload: the dtype byte, the padding byte (unused low bits of the last byte of a
// packed-bit vector), then the elements, little-endian.
inline constexpr int kVectorHeaderSize = 2;
inline constexpr uint8_t kVectorInt8 = 0x03;
inline constexpr uint8_t kVectorFloat32 = 0x27;
inline constexpr uint8_t kVectorPackedBit = 0x10;

// Fixed sizes.
inline constexpr int kMinDocumentSize = 5; // int32 length + terminator
inline constexpr int kObjectIdSize = 12;
inline constexpr int kDecimal128Size = 16;
inline constexpr int kUuidSize = 16;
inline constexpr int32_t kMaxBsonSize = 2147483647;

// Regular-expression option letters and the `re` flag bit each stands for, in the order the
// encoder writes them.
struct RegexOption {
    char letter;
    int flag;
};
inline constexpr RegexOption kRegexOptions[] = {
    {'i', 2}, {'l', 4}, {'m', 8}, {'s', 16}, {'u', 32}, {'x', 64},
};

// Type markers carried by the package's value classes as `_type_marker`.
inline constexpr long kMarkerBinary = 5;
inline constexpr long kMarkerObjectId = 7;
inline constexpr long kMarkerDatetimeMS = 9;
inline constexpr long kMarkerRegex = 11;
inline constexpr long kMarkerCode = 13;
inline constexpr long kMarkerTimestamp = 17;
inline constexpr long kMarkerInt64 = 18;
inline constexpr long kMarkerDecimal128 = 19;
inline constexpr long kMarkerDBRef = 100;
inline constexpr long kMarkerRawDocument = 101;
inline constexpr long kMarkerMaxKey = 127;
inline constexpr long kMarkerMinKey = 255;

// Datetime conversion modes of the codec options.
inline constexpr uint8_t kDatetimeConversionClamp = 2;
inline constexpr uint8_t kDatetimeConversionMs = 3;
inline constexpr uint8_t kDatetimeConversionAuto = 4;

// UUID representation codes of the codec options.
inline constexpr uint8_t kUuidUnspecified = 0;
inline constexpr uint8_t kUuidPythonLegacy = 3;
inline constexpr uint8_t kUuidStandard = 4;
inline constexpr uint8_t kUuidJavaLegacy = 5;
inline constexpr uint8_t kUuidCSharpLegacy = 6;

} // namespace quern::layout
