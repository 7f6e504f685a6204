// The console line of a log entry: its elements, the field object, the escaping.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <node/app/logger/field.h>
#include <node/app/logger/level.h>

namespace node::logger {

// The instant of an entry: seconds and nanoseconds since the Unix epoch, and the
// local zone's offset east of UTC in seconds at that instant.
struct EntryTime {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  std::int32_t offset = 0;
};

// Everything one console line is made of. Views only: the encoder copies nothing
// it does not write.
struct Entry {
  EntryTime time;
  // The elements between the time and the caller, each with the tab before it: the
  // level's text, and the logger's name when it has one. LevelAndName makes it; a
  // logger keeps one for each level.
  std::string_view level_and_name;
  bool has_caller = false;
  // The caller's short location: its directory's name, "/" and the file name (or
  // the whole path when it has fewer than two "/"), and its line.
  std::string_view caller_file;
  unsigned line = 0;
  std::string_view message;
  std::string_view own_members;  // the logger's own fields, already encoded
  std::span<const Field> fields;
  std::string_view stack;  // frames, or empty
};

// "\tINFO\tmain": a tab and the level's text, then a tab and `name` unless it is
// empty.
std::string LevelAndName(Level level, std::string_view name);

// The most bytes EncodeEntry can write for `entry`.
size_t MaxEncodedSize(const Entry& entry);
// Encodes the whole console line of `entry` into the `room` bytes at `out` and
// returns the number of bytes written: time, level, name, short caller and message
// separated by tabs, then a tab and the field object when there is a field, then a
// line feed and the stack trace when there is one, and one line feed. Absent
// elements write nothing, not even their tab. Returns 0 instead, with `out` holding
// nothing of use, when the line may not fit, which it finds as it goes rather than
// by measuring every field first; `room` of MaxEncodedSize(entry) always suffices.
// Allocates nothing.
size_t EncodeEntry(char* out, size_t room, const Entry& entry);
// The same line without its message: writes what comes before the message and what
// comes after it into `out`, which holds at least MaxEncodedSize(entry) less the
// message's size, sets `*message_at` to where the message belongs, and returns the
// number of bytes written.
size_t EncodeEntryAround(char* out, const Entry& entry, size_t* message_at);

// "2024-03-05T18:02:11.407+0300": local time, milliseconds cut (not rounded), "Z"
// for a zero offset, else the sign and the offset's hours and minutes, the hours with
// every digit they have when there are a hundred or more ("+10000").
void AppendTime(std::string& out, const EntryTime& time);

// Appends `text` escaped for the inside of a JSON string: quote, backslash, \n, \r,
// \t and \u00XX for other control bytes; 0x7F and well-formed UTF-8 kept as they
// are; each byte at which no well-formed UTF-8 sequence begins written as \ufffd.
void AppendEscaped(std::string& out, std::string_view text);

// Appends one member of the field object: "key": followed by one space and the value,
// a JSON string for text and error fields ("key": "value"), a JSON number for integer
// and finite floating-point fields, true or false for boolean ones.
void AppendMember(std::string& out, const Field& field);

}  // namespace node::logger
