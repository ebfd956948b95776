// Reading of the file-space records that open with text members (mostly where
// a file or folder is: instance, space, path) before members of other kinds.
#pragma once

#include <cstddef>
#include <string>

#include "platform/json/decode.h"

namespace orv_pel_sdk {

// Where an answer says a file is, and where a folder is.
template <class T>
inline constexpr std::string T::*const kFileLocation[] = {&T::instance_id, &T::space_id,
                                                          &T::file_path};
template <class T>
inline constexpr std::string T::*const kFolderLocation[] = {&T::instance_id, &T::space_id,
                                                            &T::folder_path};

// Reads a record whose first members are the texts in `texts`; each later
// member is read by `rest(Reader&, std::size_t index)`, the index counted from
// the record's first member.
template <class T, std::size_t N, class F>
bool read_record_after_texts(platform::json::Reader& r, const platform::json::RecordSpec& spec,
                             T& out, std::string T::*const (&texts)[N], F&& rest) {
  return platform::json::read_record(r, spec, [&](platform::json::Reader& r, std::size_t i) {
    return i < N ? platform::json::read_text(r, out.*texts[i]) : rest(r, i);
  });
}

// A record whose members are all texts.
template <class T, std::size_t N>
bool read_text_record(platform::json::Reader& r, const platform::json::RecordSpec& spec, T& out,
                      std::string T::*const (&texts)[N]) {
  return read_record_after_texts(r, spec, out, texts,
                                 [](platform::json::Reader&, std::size_t) { return false; });
}

}  // namespace orv_pel_sdk
