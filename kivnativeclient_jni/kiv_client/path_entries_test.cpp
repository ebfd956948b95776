// The path entries called as Java calls them, over a client on the fake backend.
#include <gtest/gtest.h>

#include "kivnativeclient_jni/kiv_client/fake_client_test_fixture.h"

extern "C" {
// These declarations repeat the JNI signatures by hand. C linkage keeps parameter types out of the
// symbol name, so the linker does not notice a parameter list that differs from the definition; a
// change to an entry must be repeated here.
jobject Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_lookup(JNIEnv*, jclass,
                                                                              jlong, jstring,
                                                                              jstring, jboolean);
jstring Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_mkdir(JNIEnv*, jclass, jlong,
                                                                             jstring, jstring,
                                                                             jobject);
void Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_deleteFolderWithOptions(
    JNIEnv*, jclass, jlong, jstring, jstring, jboolean, jobject, jboolean, jstring);
void Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_renamePath(
    JNIEnv*, jclass, jlong, jstring, jstring, jstring, jstring, jboolean, jboolean, jboolean,
    jboolean, jobject);
}

namespace kivnativeclient_jni::kiv_client {
namespace {

// The helpers build the Java-side arguments and pass the handle of the client that the fixture
// holds, so each call goes through the exported entry, including its string conversion and
// exception raising.
class PathEntriesTest : public testing::FakeClientTest {
 protected:
  jobject lookup(const char* key, bool allow_not_found) {
    return Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_lookup(
        env_, nullptr, handle_, str("b"), str(key), allow_not_found ? JNI_TRUE : JNI_FALSE);
  }

  // Builds the Java options through their five-argument constructor: batch size, retries, a long,
  // an int and an array of error codes.
  jobject delete_options(jint batch_size, jint retries) {
    jclass c = env_->FindClass("org/apache/hadoop/fs/kivfs/object/kiv/jni/NativeDeleteOptions");
    jclass string_class = env_->FindClass("java/lang/String");
    // The third argument is the initial value of each slot, so the one-element array needs no
    // separate store.
    jobjectArray codes = env_->NewObjectArray(1, string_class, str("SlowDown"));
    // NewObject is variadic and converts nothing to the constructor's types. The braces give the
    // third value the width that J in the descriptor demands; a plain 0 would be passed as an int.
    jobject o = env_->NewObject(c, env_->GetMethodID(c, "<init>", "(IIJI[Ljava/lang/String;)V"),
                                batch_size, retries, jlong{0}, jint{1000}, codes);
    check();
    return o;
  }
};

TEST_F(PathEntriesTest, LookupOfMissingFileAndFolder) {
  // With allow_not_found a missing key is an ordinary answer, a map saying found=false; without it
  // the same key gives null and a pending exception whose text starts with the status.
  EXPECT_EQ(text_of(lookup("none", true)), "{found=false}");
  EXPECT_EQ(lookup("none", false), nullptr);
  EXPECT_EQ(raised().substr(0, 4), "404|");

  backend().put("b", "file", "12345");
  jobject file = lookup("file", false);
  ASSERT_NE(file, nullptr) << raised();
  EXPECT_EQ(text_of(map_get(file, "isFile")), "true");
  EXPECT_EQ(text_of(map_get(file, "size")), "5");
  EXPECT_EQ(text_of(map_get(file, "key")), "file");
  EXPECT_EQ(text_of(map_get(file, "hasCrc64")), "true");
  EXPECT_FALSE(map_has(file, "requestId"));
}

TEST_F(PathEntriesTest, MkdirHandsTheOptionsToTheCore) {
  jobject metadata = new_hash_map();
  put(metadata, str("owner"), str("me"));
  jobject options = new_option("NativeMkdirOptions");
  // The padded text must still arrive as StorageClass::Ia, which the marker's storage class shows
  // below.
  set_text(options, "setStorageClass", " IA ");
  set(options, "setCreateParents", "Z", JNI_TRUE);
  set(options, "setUserMetadata", "Ljava/util/Map;", metadata);
  jstring etag = Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_mkdir(
      env_, nullptr, handle_, str("b"), str("top/dir/"), options);
  ASSERT_NE(etag, nullptr) << raised();
  auto marker = backend().object("b", "top/dir/");
  ASSERT_TRUE(marker);
  EXPECT_EQ(utf16_to_utf8(etag), marker->etag);
  EXPECT_EQ(marker->storage_class, orv_kiv_sdk::StorageClass::Ia);
  EXPECT_EQ(marker->meta.meta, (std::map<std::string, std::string>{{"owner", "me"}}));
  // The parent marker was never asked for by name; it exists because setCreateParents was on.
  EXPECT_TRUE(backend().object("b", "top/"));

  set(options, "setCheckExistsMode", "I", jint{1});
  // The directory now exists from the first call, so with check mode 1 the same request must fail
  // with null and an exception.
  EXPECT_EQ(Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_mkdir(
                env_, nullptr, handle_, str("b"), str("top/dir/"), options),
            nullptr);
  EXPECT_NE(raised(), "");
}

TEST_F(PathEntriesTest, DeleteFolderBatchesByTheDeleteOptions) {
  // Four keys, the folder marker included, with a batch size of 2 need at least two multi-delete
  // calls of at most two keys each.
  for (const char* key : {"f/", "f/a", "f/b", "f/c"}) backend().put("b", key, "");
  Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_deleteFolderWithOptions(
      env_, nullptr, handle_, str("b"), str("f/"), JNI_TRUE, delete_options(2, 0), JNI_FALSE,
      nullptr);
  ASSERT_EQ(raised(), "");
  EXPECT_TRUE(backend().keys("b").empty());
  for (const auto& call : backend().calls("delete_multi_objects")) {
    EXPECT_LE(std::stoi(call.args.at("count")), 2) << call.args.at("keys");
  }
  // A lower bound leaves the split free: 2+2 passes, and so does 1+2+1.
  EXPECT_GE(backend().call_count("delete_multi_objects"), 2);
}

TEST_F(PathEntriesTest, RenamePathHandsTheFlagsToTheBackendRename) {
  backend().put("b", "src", "x");
  // The last two booleans are set and must show up in the backend call as recursive_mkdir and
  // forbid_overwrite.
  Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_renamePath(
      env_, nullptr, handle_, str("b"), str("src"), str("b"), str("dst"), JNI_FALSE, JNI_FALSE,
      JNI_TRUE, JNI_TRUE, delete_options(10, 1));
  ASSERT_EQ(raised(), "");
  auto renames = backend().calls("rename_object");
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0].key, "src");
  EXPECT_EQ(renames[0].args.at("new_key"), "dst");
  EXPECT_EQ(renames[0].args.at("recursive_mkdir"), "true");
  EXPECT_EQ(renames[0].args.at("forbid_overwrite"), "true");
  EXPECT_TRUE(backend().object("b", "dst"));

  backend().put("b", "dir/", "");
  backend().put("b", "dir/x", "");
  Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_renamePath(
      env_, nullptr, handle_, str("b"), str("dir/"), str("b"), str("moved/"), JNI_FALSE, JNI_FALSE,
      JNI_FALSE, JNI_FALSE, delete_options(10, 1));
  // With the four booleans false, a folder source is refused. The message has 0 in the place where
  // a missing key's lookup has 404.
  EXPECT_TRUE(raised().starts_with("0||||rename folder is not allowed"));
}

TEST_F(PathEntriesTest, ADestroyedClientIsNotFound) {
  // The client is removed while handle_ keeps its old value, so the entries have to report an
  // unknown handle as a Java exception and return null, even when lookup allows a missing key.
  ASSERT_TRUE(destroy_client(registries(), handle_));
  EXPECT_EQ(lookup("k", true), nullptr);
  EXPECT_EQ(raised(), "0||||native client handle not found");
  EXPECT_EQ(Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_mkdir(
                env_, nullptr, handle_, str("b"), str("d/"), new_option("NativeMkdirOptions")),
            nullptr);
  EXPECT_EQ(raised(), "0||||native client handle not found");
  // The client is already gone, so the fixture must not be left holding its stale handle.
  handle_ = 0;
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
