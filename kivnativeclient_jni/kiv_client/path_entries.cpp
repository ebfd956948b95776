// Path entries of the file-system view: look a path up, create a directory,
// delete a folder and rename a file or folder path. Every argument is read and
// checked before the client is looked up.
#include <jni.h>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_jni/kiv_client/client_registry.h"
#include "kivnativeclient_jni/kiv_client/core_result.h"
#include "kivnativeclient_jni/kiv_client/entry_frame.h"
#include "kivnativeclient_jni/kiv_client/java_arguments.h"
#include "kivnativeclient_jni/kiv_client/java_options.h"
#include "kivnativeclient_jni/kiv_client/jdk_method_cache.h"
#include "kivnativeclient_jni/kiv_client/operation_maps.h"

namespace kiv = kivnativeclient_jni::kiv_client;
namespace core = kivnativeclient_core;

namespace {

// The delete options, then the path options they are attached to.
kiv::ArgResult<core::PathOptions> read_folder_options(JNIEnv* env, jobject delete_options,
                                                      jboolean rebuild_parent, jstring canned_acl) {
  // When both the delete options and the path options are bad, the failure of the delete options
  // is the one reported.
  auto deletes = kiv::read_delete_options(env, delete_options);
  if (!deletes) return std::unexpected(deletes.error());
  auto options = kiv::read_path_options(env, rebuild_parent, canned_acl);
  if (!options) return std::unexpected(options.error());
  // From here one value carries both sets. delete_folder passes it on whole, while rename_path
  // takes it apart again.
  options->set_delete_options(std::move(*deletes));
  return options;
}

// Both Java delete entries end here. The work sits in a lambda so that each early return hands its
// error to run_void_entry instead of leaving the native method directly.
void delete_folder(JNIEnv* env, jlong handle, jstring bucket, jstring key, jboolean recursive,
                   jobject delete_options, jboolean rebuild_parent, jstring canned_acl) {
  kiv::run_void_entry(env, [&]() -> kiv::ArgResult<void> {
    auto folder = kiv::read_bucket_and_key(env, bucket, key);
    if (!folder) return std::unexpected(folder.error());
    auto options = read_folder_options(env, delete_options, rebuild_parent, canned_acl);
    if (!options) return std::unexpected(options.error());
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    // A jboolean is an unsigned byte, so comparing with JNI_FALSE counts every nonzero value as
    // true, which a comparison with JNI_TRUE would not.
    return kiv::from_core(
        (*client)->delete_folder_with_options(std::move(folder->bucket), std::move(folder->key),
                                              recursive != JNI_FALSE, std::move(*options)));
  });
}

// Four flags of one type, which the rename entries fill by position. Reordering the fields without
// changing both brace lists would compile and silently swap their meaning.
struct RenameFlags {
  jboolean allow_folder_rename;
  jboolean background_copy;
  jboolean recursive_mkdir;
  jboolean forbid_overwrite;
};

// Shared by both Java rename entries. It reads the source, the destination and then the options,
// so with several bad arguments the earliest in that order is reported.
void rename_path(JNIEnv* env, jlong handle, jstring src_bucket, jstring src_key, jstring dst_bucket,
                 jstring dst_key, RenameFlags flags, jobject delete_options,
                 jboolean rebuild_parent, jstring canned_acl) {
  kiv::run_void_entry(env, [&]() -> kiv::ArgResult<void> {
    auto source = kiv::read_bucket_and_key(env, src_bucket, src_key);
    if (!source) return std::unexpected(source.error());
    auto destination = kiv::read_bucket_and_key(env, dst_bucket, dst_key);
    if (!destination) return std::unexpected(destination.error());
    // Reuses the folder-delete reader, since a rename takes the same delete options, parent flag
    // and ACL.
    auto path_options = read_folder_options(env, delete_options, rebuild_parent, canned_acl);
    if (!path_options) return std::unexpected(path_options.error());
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    // The core's rename has an option type of its own, so the values are carried over one by one.
    // The ACL and the delete options are moved out, so path_options must not be used for them
    // afterwards.
    core::RenameOptions options;
    options.set_canned_acl(std::move(path_options->canned_acl));
    options.rebuild_parent = path_options->rebuild_parent;
    // The flag named background_copy here sets the core's keep_source_properties.
    options.keep_source_properties = flags.background_copy != JNI_FALSE;
    options.recursive_mkdir = flags.recursive_mkdir != JNI_FALSE;
    options.forbid_overwrite = flags.forbid_overwrite != JNI_FALSE;
    options.set_delete_options(std::move(path_options->delete_options));
    // The core takes the destination pair first, then the source key, the folder flag and only
    // then the source bucket. Renaming b1/a to b2/c therefore passes b2, c, a, the flag, b1.
    // Putting the source names side by side would misplace arguments.
    return kiv::from_core((*client)->rename_path(
        std::move(destination->bucket), std::move(destination->key), std::move(source->key),
        flags.allow_folder_rename != JNI_FALSE, std::move(source->bucket), std::move(options)));
  });
}

}  // namespace

// The JVM's default lookup derives this exported name from the Java package, class and method, so
// a rename on either side has to be matched on the other. The same holds for the other entries
// below.
extern "C" JNIEXPORT jobject JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_lookup(JNIEnv* env, jclass,
                                                                      jlong handle, jstring bucket,
                                                                      jstring key,
                                                                      jboolean allow_not_found) {
  return kiv::run_entry(env, jobject{nullptr}, [&]() -> kiv::ArgResult<jobject> {
    auto path = kiv::read_bucket_and_key(env, bucket, key);
    if (!path) return std::unexpected(path.error());
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    // There are two layers to the answer. An error is returned as a failure, while a successful
    // but empty status goes on to build_lookup_map and becomes a map that says the path was not
    // found.
    auto status = kiv::from_core((*client)->lookup(std::move(path->bucket), std::move(path->key),
                                                   allow_not_found != JNI_FALSE));
    if (!status) return std::unexpected(status.error());
    return kiv::build_lookup_map(env, *status);
  });
}

// Creates the directory through the core and returns the etag it reports as a Java string.
extern "C" JNIEXPORT jstring JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_mkdir(JNIEnv* env, jclass,
                                                                     jlong handle, jstring bucket,
                                                                     jstring key, jobject options) {
  return kiv::run_entry(env, jstring{nullptr}, [&]() -> kiv::ArgResult<jstring> {
    // One reader unpacks the target names and the Java options object into write options,
    // metadata, the create-parents flag and the mode, so a bad option fails before any request is
    // sent.
    auto arguments = kiv::read_mkdir_arguments(env, bucket, key, options);
    if (!arguments) return std::unexpected(arguments.error());
    auto client = kiv::lookup_client(handle);
    if (!client) return std::unexpected(client.error());
    auto etag = kiv::from_core(
        (*client)->mkdir(std::move(arguments->target.bucket), std::move(arguments->target.key),
                         std::move(arguments->write_options), std::move(arguments->meta),
                         arguments->create_parents, arguments->mode));
    if (!etag) return std::unexpected(etag.error());
    // Making the Java string can fail by itself. The core's mkdir has already succeeded by then,
    // so an error from this step does not mean that the directory was not created.
    auto text = kiv::new_java_string(env, *etag);
    // The string helper reports a JNI error of its own type, which is wrapped to fit the result
    // type of this entry.
    if (!text) return std::unexpected(kiv::NativeErrorInfo::from_jni_error(text.error()));
    return *text;
  });
}

extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_deleteFolder(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jboolean recursive,
    jobject delete_options) {
  // This form has no parent or ACL arguments, so it acts like deleteFolderWithOptions called with
  // false and a null ACL.
  delete_folder(env, handle, bucket, key, recursive, delete_options, JNI_FALSE, nullptr);
}

// The separate Java name keeps this export name short: JNI adds the argument signature to the name
// when native methods are overloaded.
extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_deleteFolderWithOptions(
    JNIEnv* env, jclass, jlong handle, jstring bucket, jstring key, jboolean recursive,
    jobject delete_options, jboolean rebuild_parent, jstring canned_acl) {
  delete_folder(env, handle, bucket, key, recursive, delete_options, rebuild_parent, canned_acl);
}

extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_renamePath(
    JNIEnv* env, jclass, jlong handle, jstring src_bucket, jstring src_key, jstring dst_bucket,
    jstring dst_key, jboolean allow_folder_rename, jboolean background_copy_flag,
    jboolean recursive_mkdir, jboolean forbid_overwrite, jobject delete_options) {
  // The flags must stay in the field order of RenameFlags. The last two arguments stand for no
  // parent rebuild and a null ACL.
  rename_path(env, handle, src_bucket, src_key, dst_bucket, dst_key,
              {allow_folder_rename, background_copy_flag, recursive_mkdir, forbid_overwrite},
              delete_options, JNI_FALSE, nullptr);
}

extern "C" JNIEXPORT void JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_renamePathWithOptions(
    JNIEnv* env, jclass, jlong handle, jstring src_bucket, jstring src_key, jstring dst_bucket,
    jstring dst_key, jboolean allow_folder_rename, jboolean background_copy_flag,
    jboolean recursive_mkdir, jboolean forbid_overwrite, jobject delete_options,
    jboolean rebuild_parent, jstring canned_acl) {
  // Differs from renamePath only in passing on the caller's parent flag and ACL, so a change to
  // the rename steps belongs in the shared rename_path.
  rename_path(env, handle, src_bucket, src_key, dst_bucket, dst_key,
              {allow_folder_rename, background_copy_flag, recursive_mkdir, forbid_overwrite},
              delete_options, rebuild_parent, canned_acl);
}
