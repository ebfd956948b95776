// The pending-upload record: the versioned JSON document in which Java keeps
// an unfinished upload of a finished write stream until it commits or aborts
// it. It carries the customer encryption key when the upload has one, since
// committing needs it; the record is never logged.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "kivnativeclient_core/write_stream/pending_upload.h"

namespace kivnativeclient_jni::kiv_client {

// The compact document, members in their fixed order; the failure text is
// "cannot encode pending upload record".
std::expected<std::string, std::string> encode_pending_upload(
    const kivnativeclient_core::write_stream::PendingUpload& pending);

// Checks in order; the failure is the whole message.
std::expected<kivnativeclient_core::write_stream::PendingUpload, std::string> decode_pending_upload(
    std::span<const std::uint8_t> record);

}  // namespace kivnativeclient_jni::kiv_client
