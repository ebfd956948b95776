// The object, tag, symbolic-link and listing operations of PublicKivClient,
// each one run of the request loop with its input's describe and translate
// steps and its output reader, and the pre-signed URL built locally.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/asynchronous/object/change_outputs.h"
#include "orv_kiv_sdk/asynchronous/object/copy_outputs.h"
#include "orv_kiv_sdk/asynchronous/object/get_output.h"
#include "orv_kiv_sdk/asynchronous/object/listing_outputs.h"
#include "orv_kiv_sdk/asynchronous/object/status_outputs.h"
#include "orv_kiv_sdk/asynchronous/object/upload_outputs.h"
#include "orv_kiv_sdk/auth/pre_signed_url.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/object/change_inputs.h"
#include "orv_kiv_sdk/object/list_inputs.h"
#include "orv_kiv_sdk/object/object_headers.h"
#include "orv_kiv_sdk/object/read_inputs.h"
#include "orv_kiv_sdk/object/upload_inputs.h"

namespace orv_kiv_sdk::asynchronous::kiv {

template <class T>
using Operation = boost::asio::awaitable<KivResult<T>>;

Operation<HeadObjectOutput> head_object(std::shared_ptr<PublicKivClient> client,
                                        HeadObjectInput& input);
// The body stays unread in the output's `content`.
Operation<GetObjectOutput> get_object(std::shared_ptr<PublicKivClient> client,
                                      GetObjectInput& input);
// A head request on a hierarchical-namespace bucket, else the "stat" request;
// the bucket type comes from cached_head_bucket.
Operation<GetFileStatusOutput> get_file_status(std::shared_ptr<PublicKivClient> client,
                                               GetFileStatusInput& input);
// Takes the stream out of the input; one attempt only.
Operation<PutObjectOutput> put_object(std::shared_ptr<PublicKivClient> client,
                                      PutObjectInput& input);
// Every attempt sends the whole buffer again; the input's chunks are shared.
Operation<PutObjectOutput> put_object_from_buffer(std::shared_ptr<PublicKivClient> client,
                                                  PutObjectFromBufferInput& input);
Operation<CopyObjectOutput> copy_object(std::shared_ptr<PublicKivClient> client,
                                        CopyObjectInput& input);
Operation<RenameObjectOutput> rename_object(std::shared_ptr<PublicKivClient> client,
                                            RenameObjectInput& input);
Operation<DeleteObjectOutput> delete_object(std::shared_ptr<PublicKivClient> client,
                                            DeleteObjectInput& input);
Operation<DeleteMultiObjectsOutput> delete_multi_objects(std::shared_ptr<PublicKivClient> client,
                                                         DeleteMultiObjectsInput& input);
Operation<ListObjectsType2Output> list_objects_type2(std::shared_ptr<PublicKivClient> client,
                                                     ListObjectsType2Input& input);
Operation<ListObjectVersionsOutput> list_object_versions(std::shared_ptr<PublicKivClient> client,
                                                         ListObjectVersionsInput& input);
Operation<SetObjectMetaOutput> set_object_meta(std::shared_ptr<PublicKivClient> client,
                                               SetObjectMetaInput& input);
Operation<PutObjectTaggingOutput> put_object_tagging(std::shared_ptr<PublicKivClient> client,
                                                     PutObjectTaggingInput& input);
Operation<GetObjectTaggingOutput> get_object_tagging(std::shared_ptr<PublicKivClient> client,
                                                     GetObjectTaggingInput& input);
Operation<DeleteObjectTaggingOutput> delete_object_tagging(std::shared_ptr<PublicKivClient> client,
                                                           DeleteObjectTaggingInput& input);
Operation<PutSymlinkOutput> put_symlink(std::shared_ptr<PublicKivClient> client,
                                        PutSymlinkInput& input);
Operation<GetSymlinkOutput> get_symlink(std::shared_ptr<PublicKivClient> client,
                                        GetSymlinkInput& input);
// Loads the current credentials and signs locally; nothing is sent.
Operation<PreSignedUrlOutput> pre_signed_url(std::shared_ptr<PublicKivClient> client,
                                             PreSignedUrlInput& input);

}  // namespace orv_kiv_sdk::asynchronous::kiv
