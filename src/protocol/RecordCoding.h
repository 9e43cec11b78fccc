/*
 * Carries records to and from JSON bytes. Encoding runs from encodeRecord through the record's own
 * write into a JsonWriter; writeField pairs a key with the writeValue overload that fits the
 * value's type. Decoding parses first, then lets Record::read take its fields from a
 * JsonObjectReader. Neither path checks field by field: writer and reader hold on to a failure,
 * which is asked for once at the end.
 */
#pragma once

#include "platform/Result.h"
#include "platform/SecureBytes.h"
#include "protocol/ConnectorDate.h"
#include "protocol/JsonObjectReader.h"
#include "protocol/JsonWriter.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ondrik {

// One overload per wire type; an absent optional writes nothing at all.

inline void writeValue(JsonWriter& writer, std::int64_t value) {
    writer.integer(value);
}
inline void writeValue(JsonWriter& writer, bool value) {
    writer.boolean(value);
}
inline void writeValue(JsonWriter& writer, double value) {
    writer.number(value);
}
inline void writeValue(JsonWriter& writer, const std::string& value) {
    writer.string(value);
}
inline void writeValue(JsonWriter& writer, const SecureBytes& value) {
    writer.bytes(value.span());
}
inline void writeValue(JsonWriter& writer, const ConnectorDate& value) {
    writer.number(value.secondsSinceReferenceDate);
}
inline void writeValue(JsonWriter& writer, const std::vector<std::string>& values) {
    writer.beginArray();
    for (const auto& value : values) {
        writer.string(value);
    }
    writer.endArray();
}

// clang-format 14 and 19 lay out a one-line requires body differently.
// clang-format off
template <class Record>
concept WritableRecord = requires(const Record& record, JsonWriter& writer) {
    record.write(writer);
};
// clang-format on

template <WritableRecord Record> void writeValue(JsonWriter& writer, const Record& record) {
    record.write(writer);
}

template <WritableRecord Record>
void writeValue(JsonWriter& writer, const std::vector<Record>& records) {
    writer.beginArray();
    for (const auto& record : records) {
        record.write(writer);
    }
    writer.endArray();
}

template <class T> void writeField(JsonWriter& writer, const char* key, const T& value) {
    writer.key(key);
    writeValue(writer, value);
}

// Overload resolution prefers this more specialised template for an optional. The test comes
// before the key is written, so an absent value leaves no key without a value behind it.
template <class T>
void writeField(JsonWriter& writer, const char* key, const std::optional<T>& value) {
    if (value) {
        writeField(writer, key, *value);
    }
}

Result<SecureBytes> finishEncoding(const JsonWriter& writer, SecureBytes out,
                                   const char* recordName);

// A record decodes whole or not at all: no partly read record escapes.
template <class Record>
Result<Record> decodeRecord(std::span<const std::uint8_t> bytes, const char* recordName) {
    auto json = parseJsonObject(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), recordName);
    if (!json) {
        return fail(std::move(json).error());
    }
    JsonObjectReader reader(*json, recordName);
    Record record = Record::read(reader);
    // read returns a plain Record with no room for an error, so the reader has to be asked before
    // the record may leave.
    if (reader.failed()) {
        return fail(reader.failure());
    }
    return record;
}

template <class Record>
Result<SecureBytes> encodeRecord(const Record& record, const char* recordName,
                                 std::size_t expectedSize = 256) {
    SecureBytes out;
    out.reserveAdditional(expectedSize);
    JsonWriter writer(out);
    record.write(writer);
    // The writer is still alive when its buffer is moved away, so finishEncoding may ask it for
    // its failure but must write nothing more through it.
    return finishEncoding(writer, std::move(out), recordName);
}

} // namespace ondrik
