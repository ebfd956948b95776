/*
 * Turns request inputs into compact JSON text. A serialize method passes a lambda to document,
 * which owns the output string and the writer and puts the outer braces around what the lambda
 * writes. Writer calls return a status that is checked before the next call, so the first failure
 * ends the work and reaches the caller as the error. Keys appear in the order of the calls.
 */
#include "orv_pel_sdk/request_inputs.h"

#include "platform/json/writer.h"

namespace orv_pel_sdk {

namespace pj = platform::json;

namespace {

// Writes one object through `members`, which returns the first failure.
template <class F>
pj::Result<std::string> document(F&& members) {
  std::string out;
  // The writer is bound to out, so out is declared first and outlives it.
  pj::Writer w(out);
  // A Status error has to be rewrapped to fit the Result; text written so far is dropped with out.
  if (auto s = w.begin_object(); !s) return std::unexpected(s.error());
  if (auto s = members(w); !s) return std::unexpected(s.error());
  if (auto s = w.end_object(); !s) return std::unexpected(s.error());
  return out;
}

pj::Status text(pj::Writer& w, std::string_view key, std::string_view value) {
  if (auto s = w.key(key); !s) return s;
  return w.string(value);
}

pj::Status flag(pj::Writer& w, std::string_view key, bool value) {
  if (auto s = w.key(key); !s) return s;
  return w.boolean(value);
}

// std::map iterates in key order, so equal maps give the same text; an empty map gives {}.
pj::Status text_map(pj::Writer& w, std::string_view key, const std::map<std::string, std::string>& map) {
  if (auto s = w.key(key); !s) return s;
  if (auto s = w.begin_object(); !s) return s;
  for (const auto& [k, v] : map) {
    if (auto s = text(w, k, v); !s) return s;
  }
  return w.end_object();
}

}  // namespace

pj::Result<std::string> UploadPartCopyInput::serialize() const {
  // The return type is spelled out because return {} gives the compiler nothing to deduce from.
  return document([this](pj::Writer& w) -> pj::Status {
    if (auto s = text(w, "FromPath", from_path); !s) return s;
    // Tests presence, not value: a start of 0 is still written as "RangeStart":0.
    if (range_start) {
      if (auto s = w.key("RangeStart"); !s) return s;
      if (auto s = w.uint64(*range_start); !s) return s;
    }
    if (range_end) {
      if (auto s = w.key("RangeEnd"); !s) return s;
      if (auto s = w.uint64(*range_end); !s) return s;
    }
    if (range) return text(w, "Range", *range);
    return {};
  });
}

pj::Result<std::string> CompleteMultipartUploadInput::serialize() const {
  return document([this](pj::Writer& w) -> pj::Status {
    if (auto s = text(w, "UploadId", upload_id); !s) return s;
    // "Parts" is written even when the vector is empty, as [], and the parts keep their vector
    // order.
    if (auto s = w.key("Parts"); !s) return s;
    if (auto s = w.begin_array(); !s) return s;
    for (const auto& part : parts) {
      if (auto s = w.begin_object(); !s) return s;
      if (auto s = w.key("PartNumber"); !s) return s;
      if (auto s = w.int64(part.part_number); !s) return s;
      // The request key is "ETag", while the answers in write_answers.cpp spell it "Etag".
      if (auto s = text(w, "ETag", part.etag); !s) return s;
      if (auto s = w.end_object(); !s) return s;
    }
    return w.end_array();
  });
}

pj::Result<std::string> InitiateMultipartUploadInput::serialize() const {
  return document([this](pj::Writer& w) -> pj::Status {
    if (content_type) {
      if (auto s = text(w, "ContentType", *content_type); !s) return s;
    }
    // A set but empty map writes "Meta":{}, whereas an unset one leaves the key out.
    if (meta) return text_map(w, "Meta", *meta);
    return {};
  });
}

pj::Result<std::string> SetMetaInput::serialize() const {
  return document([this](pj::Writer& w) -> pj::Status {
    if (content_type) {
      if (auto s = text(w, "ContentType", *content_type); !s) return s;
    }
    if (meta) {
      if (auto s = text_map(w, "Meta", *meta); !s) return s;
    }
    if (modify_time) {
      if (auto s = w.key("ModifyTime"); !s) return s;
      return w.int64(*modify_time);
    }
    // Reached when modify_time is unset; with nothing else set either, the document is {}.
    return {};
  });
}

pj::Result<std::string> CopyFileInput::serialize() const {
  return document([this](pj::Writer& w) -> pj::Status {
    if (auto s = text(w, "CopyToSpaceId", copy_to_space_id); !s) return s;
    if (auto s = text(w, "CopyToPath", copy_to_path); !s) return s;
    // The flag is not optional, so false is written too.
    return flag(w, "AutoRename", auto_rename);
  });
}

pj::Result<std::string> RenameFileInput::serialize() const {
  return document([this](pj::Writer& w) -> pj::Status {
    if (auto s = text(w, "NewFilePath", new_file_path); !s) return s;
    return flag(w, "ForbidOverwrite", forbid_overwrite);
  });
}

pj::Result<std::string> RenameFolderInput::serialize() const {
  return document([this](pj::Writer& w) -> pj::Status {
    if (auto s = text(w, "NewFolderPath", new_folder_path); !s) return s;
    return flag(w, "ForbidOverwrite", forbid_overwrite);
  });
}

}  // namespace orv_pel_sdk
