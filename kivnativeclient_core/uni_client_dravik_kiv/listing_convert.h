// The entries of the internal store's listing answers as the core's records:
// listed objects, object versions and delete markers, each with the bucket of
// the request. Checksum and storage-class texts are read leniently; a
// last-modified text that is not an RFC 2822 date fails the whole page.
#pragma once

#include <string>
#include <vector>

#include "kiv_sdk/records/list_objects.h"
#include "kiv_sdk/records/list_versions.h"
#include "kivnativeclient_core/uni_client.h"

namespace kivnativeclient_core::uni_client_dravik_kiv {

KivResult<std::vector<UniObject>> convert_listed_object(std::vector<kiv_sdk::ListedObject> entries,
                                                        const std::string& bucket);
KivResult<std::vector<UniObjectVersion>> convert_listed_version(
    std::vector<kiv_sdk::ListedObjectVersion> entries, const std::string& bucket);
KivResult<std::vector<UniDeleteMarker>> convert_delete_marker(
    std::vector<kiv_sdk::ListedDeleteMarker> entries, const std::string& bucket);

}  // namespace kivnativeclient_core::uni_client_dravik_kiv
