// The object, bucket, listing, change and tag methods of the internal-store
// adapter against the internal emulator, with the results checked field by
// field, and the refusals that send nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/test_fixture.h"
#include "platform/crc/crc64.h"
#include "platform/time/rfc3339.h"

namespace kivnativeclient_core {
namespace {

namespace fs = std::filesystem;
using platform::bytes::Bytes;
using test_support::message_of;

// Gives one Bytes value per text and keeps the split, so a body can be handed over in several
// pieces. Each text is copied, so the views need not outlive the call.
std::vector<Bytes> chunks(std::initializer_list<std::string_view> parts) {
  std::vector<Bytes> out;
  for (auto part : parts) out.push_back(Bytes::from_string(std::string(part)));
  return out;
}

// Adds temporary files to the shared fixture. They are kept in a list because one test can make
// several.
class DravikObjectsTest : public test_support::InternalAdapterFixture {
 protected:
  // A file of `data` in the temporary folder, removed with the test.
  std::string temp_file(const std::string& data) {
    // The uuid keeps the names apart when tests run side by side.
    const auto path = fs::temp_directory_path() / ("dravik_adapter_" + kiv_client::uuid_v7());
    // The unnamed stream closes at the end of the statement, so the data is in the file before the
    // path is returned. Binary mode keeps line ends from being changed on platforms that translate
    // them.
    std::ofstream(path, std::ios::binary) << data;
    files_.push_back(path);
    return path.string();
  }
  // Runs after a failed ASSERT as well, so no file is left behind. The files live until here
  // because an upload task may open its file only when it is run, after temp_file has returned.
  void TearDown() override {
    for (const auto& path : files_) fs::remove(path);
    InternalAdapterFixture::TearDown();
  }
  std::vector<fs::path> files_;
};

// Stores one object and then describes it through head, full read, ranged read and file status.
// The etag, size and checksum that the put reported serve as the reference for each of them.
TEST_F(DravikObjectsTest, HeadGetAndFileStatusDescribeTheObject) {
  ObjectMeta meta;
  meta.cache_control = "no-cache";
  meta.content_disposition = "attachment";
  meta.content_encoding = "identity";
  meta.content_language = "en";
  meta.content_type = "image/png";
  meta.meta = {{"color", "blue"}};
  // The parse result is dereferenced unchecked, which is fine for this fixed, well-formed text.
  meta.expires = *platform::time::parse_rfc3339("2030-01-02T03:04:05Z");
  WriteOptions options;
  // Differs from the metadata's image/png on purpose: the head below must show text/plain, so the
  // option wins over the metadata.
  options.content_type = "text/plain";
  const std::string data = "hello internal store";
  // The explicit this-> is needed: the new variable is already in scope in its own initializer and
  // would hide the fixture's put method.
  const auto put = this->put("dir/obj", data, options, meta);
  EXPECT_FALSE(put.etag.empty());
  EXPECT_EQ(put.crc64, platform::crc::crc64(data));
  EXPECT_EQ(put.request_info.status_code, 200);
  EXPECT_FALSE(put.request_info.request_id.empty());

  auto head = run(adapter_->head_object(bucket(), "dir/obj", std::nullopt, std::nullopt));
  ASSERT_TRUE(head) << head.error().format_message();
  const UniObject& object = head->object;
  EXPECT_EQ(object.bucket, bucket());
  EXPECT_EQ(object.key, "dir/obj");
  EXPECT_EQ(object.etag, put.etag);
  // The text is 20 bytes long, the total that the ranged read reports again.
  EXPECT_EQ(object.size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(object.crc64, put.crc64);
  EXPECT_EQ(object.meta.content_type, "text/plain");
  EXPECT_EQ(object.meta.cache_control, "no-cache");
  EXPECT_EQ(object.meta.content_disposition, "attachment");
  EXPECT_EQ(object.meta.content_encoding, "identity");
  EXPECT_EQ(object.meta.content_language, "en");
  EXPECT_EQ(object.meta.meta, (TextMap{{"color", "blue"}}));
  // Compares with the parsed value, so the expiry time has to survive the way into a header and
  // back.
  EXPECT_EQ(object.meta.expires, meta.expires);
  EXPECT_EQ(object.storage_class, orv_kiv_sdk::StorageClass::Standard);
  EXPECT_TRUE(object.last_modified);
  EXPECT_TRUE(object.object_type.empty() && object.website_redirect_location.empty());
  EXPECT_FALSE(object.is_dir);
  EXPECT_EQ(head->request_info.status_code, 200);
  EXPECT_FALSE(head->request_info.request_id.empty());
  // With no version asked for, the header is left out and not sent empty.
  EXPECT_EQ(last_header("HeadObject", "x-kiv-version-id"), std::nullopt);

  auto whole = run(adapter_->get_object(bucket(), "dir/obj", std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(whole) << whole.error().format_message();
  EXPECT_EQ(read_body(*whole->body), data);
  EXPECT_EQ(whole->etag, put.etag);
  EXPECT_EQ(whole->crc64, put.crc64);
  EXPECT_EQ(whole->size, static_cast<std::int64_t>(data.size()));
  // A read without a range has an empty content range, while the ranged read below gives the full
  // text.
  EXPECT_EQ(whole->content_range, "");
  EXPECT_EQ(whole->request_info.status_code, 200);

  // The put's etag is the condition and must match. Both ends of the range count, so 6-13 covers
  // 13 - 6 + 1 = 8 bytes, the word "internal", and the answer reads "bytes 6-13/20".
  auto ranged = run(adapter_->get_object(bucket(), "dir/obj", std::nullopt, put.etag, "bytes=6-13",
                                         std::nullopt, std::nullopt));
  ASSERT_TRUE(ranged) << ranged.error().format_message();
  EXPECT_EQ(read_body(*ranged->body), "internal");
  EXPECT_EQ(ranged->size, 8);
  EXPECT_EQ(ranged->content_range, "bytes 6-13/" + std::to_string(data.size()));
  EXPECT_EQ(ranged->request_info.status_code, 206);
  EXPECT_EQ(last_header("GetObject", "x-kiv-if-match"), put.etag);

  // The same numbers without the "bytes=" unit are rejected with a fixed text.
  auto bad_range = run(adapter_->get_object(bucket(), "dir/obj", std::nullopt, std::nullopt, "6-13",
                                            std::nullopt, std::nullopt));
  ASSERT_FALSE(bad_range);
  EXPECT_EQ(message_of(bad_range.error()), "invalid range format");

  auto status = run(adapter_->get_file_status(bucket(), "dir/obj"));
  ASSERT_TRUE(status) << status.error().format_message();
  EXPECT_EQ(status->key, "dir/obj");
  EXPECT_EQ(status->size, static_cast<std::int64_t>(data.size()));
  // The file status carries the checksum as text, whereas the head carries a number.
  EXPECT_EQ(status->crc64, std::to_string(put.crc64));
  EXPECT_EQ(status->etag, put.etag);
  EXPECT_FALSE(status->object_type.empty());
  EXPECT_TRUE(status->last_modified);
  EXPECT_EQ(status->request_info.status_code, 200);
  // The normalized value exists exactly when the CRC-32 text is not empty. The test fixes this
  // relation and leaves open whether the store reports one.
  EXPECT_EQ(status->normalized_crc32.has_value(), !status->crc32.empty());

  auto missing = run(adapter_->head_object(bucket(), "nope", std::nullopt, std::nullopt));
  ASSERT_FALSE(missing);
  // server() is null for an error raised on the client side. The assertion proves that the 404
  // came from the store and guards the next line.
  ASSERT_TRUE(missing.error().server());
  EXPECT_EQ(missing.error().server()->status_code, 404);
}

// A bucket head is a real request, while the bucket type is answered locally.
TEST_F(DravikObjectsTest, BucketHeadAndType) {
  auto head = run(adapter_->head_bucket(bucket()));
  ASSERT_TRUE(head) << head.error().format_message();
  EXPECT_EQ(head->name, bucket());
  EXPECT_EQ(head->creation_date, "");
  EXPECT_EQ(head->az_redundancy, "single-az");
  EXPECT_EQ(head->project_name, "default");
  EXPECT_EQ(head->request_info.status_code, 200);

  // The head above left an entry, so the journal is emptied before checking that the next call
  // adds none.
  clear_journal();
  // The bucket does not exist, yet the call succeeds with Fns and a default request info, because
  // no request is made to find out.
  auto type = run(adapter_->get_bucket_type("no-such-bucket"));
  ASSERT_TRUE(type);
  EXPECT_EQ(type->bucket_type, orv_kiv_sdk::BucketType::Fns);
  EXPECT_EQ(type->request_info, UniRequestInfo{});
  EXPECT_TRUE(journal().empty());
}

// Sends a different text through each kind of body and reads it back. The cases are functions
// because the upload methods take different arguments; each returns a task that starts its work
// when run.
TEST_F(DravikObjectsTest, UploadsFromEveryBodyKeepTheBytes) {
  struct Case {
    const char* name;
    std::function<UniTask<UniPutObjectOutput>(std::string key, std::string data)> put;
  };
  const std::vector<Case> cases = {
      {"buffer chunks",
       [&](std::string key, std::string data) {
         // Taken before the other arguments are built, so the length is that of the full text. The
         // split after 3 bytes makes the adapter join two chunks; the data must have at least 3
         // bytes, or substr throws.
         const auto length = static_cast<std::int64_t>(data.size());
         return adapter_->put_object_from_buffer(
             bucket(), std::move(key),
             chunks({std::string_view(data).substr(0, 3), std::string_view(data).substr(3)}),
             length, {}, std::nullopt, std::nullopt);
       }},
      {"stream",
       [&](std::string key, std::string data) {
         const auto length = static_cast<std::int64_t>(data.size());
         return adapter_->put_object_from_stream(
             bucket(), std::move(key), std::make_unique<test_support::MemoryByteStream>(data, 4),
             length, {}, std::nullopt, std::nullopt);
       }},
      {"stream of unknown length",
       [&](std::string key, std::string data) {
         // A length of -1 stands for "not known", and the stream's own end then ends the body.
         return adapter_->put_object_from_stream(
             bucket(), std::move(key), std::make_unique<test_support::MemoryByteStream>(data, 4),
             -1, {}, std::nullopt, std::nullopt);
       }},
      {"file",
       [&](std::string key, std::string data) {
         const auto length = static_cast<std::int64_t>(data.size());
         // The file stays on disk until TearDown, so it is still there when the task is run.
         return adapter_->put_object_from_file(bucket(), std::move(key), temp_file(data), length,
                                               std::nullopt, {}, std::nullopt, std::nullopt);
       }},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key must be built before the next line, which advances the index. The first round uses
    // "upload-0" with "body number 0 of the uploads".
    const std::string key = "upload-" + std::to_string(index);
    const std::string data = "body number " + std::to_string(index++) + " of the uploads";
    auto put = run(c.put(key, data));
    ASSERT_TRUE(put) << put.error().format_message();
    // The service's checksum is compared with one computed here from the text, so equal results
    // cannot come from the same mistake on both sides of the adapter.
    EXPECT_EQ(put->crc64, platform::crc::crc64(data));
    EXPECT_FALSE(put->etag.empty());
    EXPECT_EQ(get(key), data);
  }

  // A stream that ends early fails its one attempt; nothing is stored.
  auto short_stream = run(adapter_->put_object_from_stream(
      bucket(), "short", std::make_unique<test_support::MemoryByteStream>("abc", 2), 5, {},
      std::nullopt, std::nullopt));
  ASSERT_FALSE(short_stream);
  EXPECT_NE(message_of(short_stream.error()).find("premature end, expected 5, actual 3"),
            std::string::npos)
      << message_of(short_stream.error());
  // The four cases made one put each, so five is the most allowed: the short stream may add one
  // attempt and no retry. It is an upper bound because a body cut short may not reach the journal.
  EXPECT_LE(journal_of("PutObject").size(), cases.size() + 1);
  // A 404 shows that the three bytes that were read did not become an object.
  auto absent = run(adapter_->head_object(bucket(), "short", std::nullopt, std::nullopt));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().server()->status_code, 404);
  // Without chunks a put sends no body.
  auto empty = run(adapter_->put_object_from_buffer(bucket(), "empty", std::nullopt, -1, {},
                                                    std::nullopt, std::nullopt));
  ASSERT_TRUE(empty) << empty.error().format_message();
  EXPECT_EQ(journal_of("PutObject").back().body_length, 0u);
  // A missing header passes as well as "0"; any other length fails.
  EXPECT_FALSE(last_header("PutObject", "Content-Length").value_or("0") != "0");
}

// Each row stores an object with some options and names the headers that must, or must not, be on
// that put. A header without a value in the table has to be absent from the request.
TEST_F(DravikObjectsTest, WriteOptionsBecomeHeaders) {
  struct Case {
    const char* name;
    WriteOptions options;
    std::optional<ObjectMeta> meta;
    std::map<std::string, std::optional<std::string>> headers;  // none: not sent
  };
  // Builds the options of one row inside the table: it starts from the defaults, lets the row's
  // function change them and returns the copy.
  auto options = [](auto fill) {
    WriteOptions out;
    fill(out);
    return out;
  };
  // Metadata with a content type, shared by the two rows that test which source of the type is
  // used.
  ObjectMeta png;
  png.content_type = "image/png";
  // An empty content type option counts as not given, so image/png from the metadata is sent. The
  // ACL is trimmed first, and one that is blank after that sends no header.
  const std::vector<Case> cases = {
      {"option content type wins",
       options([](WriteOptions& o) { o.content_type = "text/plain"; }),
       png,
       {{"Content-Type", "text/plain"}}},
      {"empty option lets the metadata through",
       options([](WriteOptions& o) { o.content_type = ""; }),
       png,
       {{"Content-Type", "image/png"}}},
      {"no content type at all", {}, ObjectMeta{}, {{"Content-Type", std::nullopt}}},
      {"canned ACL trimmed",
       options([](WriteOptions& o) { o.canned_acl = " public-read "; }),
       std::nullopt,
       {{"x-kiv-acl", "public-read"}}},
      {"blank canned ACL",
       options([](WriteOptions& o) { o.canned_acl = "  "; }),
       std::nullopt,
       {{"x-kiv-acl", std::nullopt}}},
      {"standard class and redirect are not sent",
       options([](WriteOptions& o) {
         // STANDARD is accepted but needs no header, while a class such as IA is refused in the
         // refusal test below. The redirect location is dropped without an error.
         o.storage_class = "STANDARD";
         o.website_redirect_location = "/elsewhere";
       }),
       std::nullopt,
       {{"x-kiv-storage-class", std::nullopt}, {"x-kiv-website-redirect-location", std::nullopt}}},
      {"forbid overwrite and if-match",
       options([](WriteOptions& o) { o.forbid_overwrite = true; }),
       std::nullopt,
       {{"x-kiv-forbid-overwrite", "true"}}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new key for each row matters in the last one, where forbid_overwrite is set and an
    // existing key would fail the put.
    put("opt-" + std::to_string(index++), "x", c.options, c.meta);
    for (const auto& [name, value] : c.headers)
      EXPECT_EQ(last_header("PutObject", name), value) << name;
  }
  // An existing key under forbid-overwrite is the service's refusal.
  WriteOptions forbid;
  forbid.forbid_overwrite = true;
  // "opt-0" was stored by the first row, so this put meets an existing object and must come back
  // as 409.
  auto again = run(adapter_->put_object_from_buffer(bucket(), "opt-0", chunks({"y"}), 1, forbid,
                                                    std::nullopt, std::nullopt));
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().server());
  EXPECT_EQ(again.error().server()->status_code, 409);
}

// Grows one object by two appends and then tries a wrong offset. Each append has to start exactly
// at the current end, which the previous answer reports as next_append_offset.
TEST_F(DravikObjectsTest, AppendsGrowTheObjectAtTheReportedOffset) {
  WriteOptions options;
  options.content_type = "text/plain";
  options.forbid_overwrite = true;  // no effect on appends
  // Two chunks of 3 and 2 bytes. With no offset given the append creates the object, and the next
  // offset is 5.
  auto first =
      run(adapter_->append_object_from_buffer(bucket(), "log", chunks({"abc", "de"}), 5,
                                              std::nullopt, std::nullopt, options, std::nullopt));
  ASSERT_TRUE(first) << first.error().format_message();
  EXPECT_EQ(first->next_append_offset, 5u);
  EXPECT_EQ(first->crc64, platform::crc::crc64("abcde"));
  EXPECT_EQ(last_header("AppendObject", "Content-Type"), "text/plain");
  EXPECT_FALSE(last_header("AppendObject", "x-kiv-forbid-overwrite"));
  // Continues at offset 5 with 3 bytes from a file, so the next offset is 8. The checksum so far
  // is handed in as well, and the answer's covers all 8 bytes, not just "fgh".
  auto second = run(adapter_->append_object_from_file(bucket(), "log", temp_file("fgh"), 3,
                                                      first->next_append_offset, first->crc64, {},
                                                      std::nullopt));
  ASSERT_TRUE(second) << second.error().format_message();
  EXPECT_EQ(second->next_append_offset, 8u);
  EXPECT_EQ(second->crc64, platform::crc::crc64("abcdefgh"));
  EXPECT_EQ(second->request_info.status_code, 200);
  EXPECT_EQ(get("log"), "abcdefgh");

  // Offset 3 lies inside the 8 bytes already stored. The store refuses it with 409, and the read
  // below shows that nothing was overwritten.
  auto wrong_offset = run(adapter_->append_object_from_buffer(bucket(), "log", chunks({"x"}), 1, 3,
                                                              std::nullopt, {}, std::nullopt));
  ASSERT_FALSE(wrong_offset);
  ASSERT_TRUE(wrong_offset.error().server());
  EXPECT_EQ(wrong_offset.error().server()->status_code, 409);
  EXPECT_EQ(get("log"), "abcdefgh");
}

// Takes objects through copy, rename, metadata replacement and deletion. The steps build on each
// other: "src" is copied to "dst", "dst" becomes "moved", and the last delete removes what is
// left.
TEST_F(DravikObjectsTest, CopyRenameMetadataAndDeletes) {
  ObjectMeta meta;
  meta.meta = {{"a", "1"}};
  put("src", "copy me", {}, meta);
  ObjectMeta copy_meta;
  copy_meta.content_type = "text/csv";
  // Set so that the test can see it go missing: a copy passes on the content type but not the
  // cache control.
  copy_meta.cache_control = "dropped";
  // The empty source bucket means the same bucket. The directive "COPY" is accepted, but no header
  // is sent for it.
  auto copied = run(adapter_->copy_object(bucket(), "dst", "", "src", std::nullopt, "COPY", {},
                                          copy_meta, std::nullopt));
  ASSERT_TRUE(copied) << copied.error().format_message();
  // The result has an empty etag even though the copy succeeded, so callers cannot rely on it
  // here.
  EXPECT_EQ(copied->etag, "");
  EXPECT_EQ(copied->request_info.status_code, 200);
  EXPECT_EQ(last_header("CopyObject", "Content-Type"), "text/csv");
  EXPECT_FALSE(last_header("CopyObject", "Cache-Control"));
  EXPECT_FALSE(last_header("CopyObject", "x-kiv-metadata-directive"));
  EXPECT_EQ(get("dst"), "copy me");

  // A rename is a copy followed by a delete of the old key, so the forbid-overwrite flag shows up
  // on the CopyObject request.
  auto renamed = run(adapter_->rename_object(bucket(), "dst", "moved", false, true));
  ASSERT_TRUE(renamed) << renamed.error().format_message();
  EXPECT_EQ(renamed->status_code, 200);
  EXPECT_EQ(last_header("CopyObject", "x-kiv-forbid-overwrite"), "true");
  EXPECT_EQ(get("moved"), "copy me");
  // The old key must be gone, which shows that the second half of the rename ran.
  auto gone = run(adapter_->head_object(bucket(), "dst", std::nullopt, std::nullopt));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().server()->status_code, 404);

  // A rename whose copy fails sends no delete.
  const auto deletes = journal_of("DeleteObject").size();
  auto failed = run(adapter_->rename_object(bucket(), "absent", "other", false, false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(journal_of("DeleteObject").size(), deletes);

  ObjectMeta replaced;
  replaced.content_type = "application/json";
  replaced.meta = {{"b", "2"}};
  // Replaces the whole set: afterwards "b" is there and the "a" that came with the copied source
  // is not.
  auto set = run(adapter_->set_object_meta(bucket(), "moved", std::nullopt, replaced));
  ASSERT_TRUE(set) << set.error().format_message();
  auto head = run(adapter_->head_object(bucket(), "moved", std::nullopt, std::nullopt));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->object.meta.content_type, "application/json");
  EXPECT_EQ(head->object.meta.meta, (TextMap{{"b", "2"}}));

  put("k1", "1");
  // Three existing keys in the order in which the result must list them. Versioning is off in this
  // fixture, so no delete leaves a marker. The 204 is from the first delete, whose request info
  // the result keeps.
  auto multi = run(adapter_->delete_multi_objects(bucket(), {"k1", "src", "moved"}));
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->deleted,
            (std::vector<UniDeletedObject>{{"k1", false}, {"src", false}, {"moved", false}}));
  EXPECT_TRUE(multi->errors.empty());
  EXPECT_EQ(multi->request_info.status_code, 204);
  // No keys means no request, so the result is a success with a default request info.
  auto none = run(adapter_->delete_multi_objects(bucket(), {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->deleted.empty() && none->errors.empty());
  EXPECT_EQ(none->request_info, UniRequestInfo{});
}

// After the deletion, reading the tags still succeeds and gives an empty map; having no tags is
// not an error.
TEST_F(DravikObjectsTest, TagsAreSetReadAndDeleted) {
  put("tagged", "t");
  ASSERT_TRUE(run(adapter_->put_object_tags(bucket(), "tagged", {{"a", "1"}, {"b", "2"}})));
  auto tags = run(adapter_->get_object_tags(bucket(), "tagged"));
  ASSERT_TRUE(tags) << tags.error().format_message();
  EXPECT_EQ(tags->tags, (TextMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(tags->request_info.status_code, 200);
  ASSERT_TRUE(run(adapter_->delete_object_tags(bucket(), "tagged")));
  tags = run(adapter_->get_object_tags(bucket(), "tagged"));
  ASSERT_TRUE(tags);
  EXPECT_TRUE(tags->tags.empty());
}

// With the delimiter "/" the four keys collapse into three entries: the prefix "a/" and the
// objects "b" and "c". At two entries a page this makes one truncated page and a last one.
TEST_F(DravikObjectsTest, ListingPagesCarryEntriesPrefixesAndTokens) {
  // Each object's content is its own key, so size and checksum can be checked from the listed key
  // alone.
  for (const char* key : {"a/1", "a/2", "b", "c"}) put(key, key);
  // The last argument is true here and false in the later calls. It must make no difference, hence
  // the check below that fetch-meta is not sent.
  auto page = run(adapter_->list_objects(bucket(), "", 2, "/", "", "", true));
  ASSERT_TRUE(page) << page.error().format_message();
  EXPECT_EQ(last_header("ListObjectsType2", "x-kiv-remote-qsn"), "-");
  const auto sent = journal_of("ListObjectsType2").back().target;
  // The slash is percent-encoded in the request target, so the search is for %2F.
  EXPECT_NE(sent.find("delimiter=%2F"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("null-delimiter"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("fetch-meta"), std::string::npos) << sent;
  // Prefixes and objects of both pages go into one list, which is sorted before the comparison
  // because they arrive in separate lists.
  std::vector<std::string> seen;
  for (const auto& prefix : page->common_prefixes) seen.push_back(prefix.prefix);
  for (const auto& object : page->objects) {
    seen.push_back(object.key);
    EXPECT_EQ(object.bucket, bucket());
    EXPECT_EQ(object.crc64, platform::crc::crc64(object.key));
    EXPECT_EQ(object.size, static_cast<std::int64_t>(object.key.size()));
    EXPECT_TRUE(object.last_modified);
  }
  EXPECT_TRUE(page->is_truncated);
  // An assertion, because the next call uses this token; an empty one would start again from the
  // first page.
  ASSERT_FALSE(page->next_continuation_token.empty());
  auto rest =
      run(adapter_->list_objects(bucket(), "", 2, "/", page->next_continuation_token, "", false));
  ASSERT_TRUE(rest) << rest.error().format_message();
  for (const auto& prefix : rest->common_prefixes) seen.push_back(prefix.prefix);
  for (const auto& object : rest->objects) seen.push_back(object.key);
  EXPECT_FALSE(rest->is_truncated);
  std::sort(seen.begin(), seen.end());
  // "a/" appears once, so the second page did not repeat the prefix.
  EXPECT_EQ(seen, (std::vector<std::string>{"a/", "b", "c"}));

  // The empty delimiter gives the two keys under "a/" as objects with no prefixes, and sends
  // null-delimiter=true. A limit of -1 is left out of the request.
  auto flat = run(adapter_->list_objects(bucket(), "a/", -1, "", "", "", false));
  ASSERT_TRUE(flat);
  ASSERT_EQ(flat->objects.size(), 2u);
  EXPECT_TRUE(flat->common_prefixes.empty());
  const auto flat_sent = journal_of("ListObjectsType2").back().target;
  EXPECT_NE(flat_sent.find("null-delimiter=true"), std::string::npos) << flat_sent;
  EXPECT_EQ(flat_sent.find("max-keys"), std::string::npos) << flat_sent;
}

class DravikVersionsTest : public DravikObjectsTest {
 protected:
  // Set in the constructor because gtest constructs the fixture before it calls SetUp.
  DravikVersionsTest() { versioning_ = true; }
};

// Leaves four entries: two versions and a delete marker of "v", and one version of "w". Reading
// them one at a time forces the markers to step between versions of the same key.
TEST_F(DravikVersionsTest, VersionPagesFollowTheirNextMarkers) {
  put("v", "one");
  put("v", "two");
  // A delete without a version id hides the object behind a marker and keeps both older versions.
  ASSERT_TRUE(run(adapter_->delete_object(bucket(), "v", std::nullopt, std::nullopt, false)));
  put("w", "three");
  std::vector<std::string> versions;
  std::vector<std::string> markers;
  std::string key_marker;
  std::string version_marker;
  // The limit of ten pages is well above the four entries and keeps the test from running forever
  // if the markers stopped moving.
  for (int page = 0; page < 10; ++page) {
    auto listed = run(adapter_->list_versions(bucket(), "", 1, "", key_marker, version_marker));
    ASSERT_TRUE(listed) << listed.error().format_message();
    EXPECT_NE(journal_of("ListObjectVersions").back().target.find("fetch-meta=true"),
              std::string::npos);
    for (const auto& v : listed->versions) {
      EXPECT_EQ(v.bucket, bucket());
      EXPECT_FALSE(v.version_id.empty());
      EXPECT_FALSE(v.crc32c);
      // The size tells the entries apart well enough: "one" and "two" both give "v:3", and "three"
      // gives "w:5".
      versions.push_back(v.key + ":" + std::to_string(v.size));
    }
    for (const auto& m : listed->delete_markers) {
      EXPECT_EQ(m.bucket, bucket());
      // Nothing was written to "v" after the delete, so its marker is the latest entry.
      EXPECT_TRUE(m.is_latest);
      markers.push_back(m.key);
    }
    if (!listed->is_truncated) break;
    // A truncated page never hands back its own request's position.
    EXPECT_FALSE(listed->next_key_marker == key_marker &&
                 listed->next_version_id_marker == version_marker);
    // Both markers move on together; with the key alone the second version of "v" could be skipped
    // or repeated.
    key_marker = listed->next_key_marker;
    version_marker = listed->next_version_id_marker;
  }
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions, (std::vector<std::string>{"v:3", "v:3", "w:5"}));
  EXPECT_EQ(markers, (std::vector<std::string>{"v"}));
}

// Every option or operation the store cannot honour is refused with its fixed
// text before any SDK client exists, so nothing reaches the store.
TEST_F(DravikObjectsTest, RefusalsSendNothing) {
  WriteOptions ia;
  ia.storage_class = "IA";
  WriteOptions encrypted;
  encrypted.sse = SseKiv{};
  WriteOptions bad_acl;
  // Differs from an accepted name only in its capitals, which shows that the names are compared
  // exactly.
  bad_acl.canned_acl = "Public-Read";
  ObjectMeta directive;
  directive.metadata_directive = MetadataDirective::Copy;
  // A ready optional value for the calls that take the encryption setting as an argument of its
  // own and not inside the write options.
  const std::optional<Sse> sse = SseKiv{};
  auto b = [&] { return bucket(); };
  struct Case {
    // A function and not a ready task, so that a call is made only when its row is reached.
    std::function<UniTask<void>()> call;
    std::string message;
  };
  // Each call is reduced to its error alone.
  auto err = [](auto task) -> UniTask<void> {
    auto result = co_await std::move(task);
    if (result) co_return KivResult<void>{};
    co_return std::unexpected(std::move(result.error()));
  };
  const std::string acl_refusal =
      "canned_acl must be one of: private, public-read, public-read-write, authenticated-read, "
      "bucket-owner-read, bucket-owner-full-control, bucket-owner-entrusted";
  auto& a = *adapter_;
  // The rows capture the locals above by reference and are run before these go out of scope. Rows
  // with the path "/nowhere" expect the option's message, so the option is checked before the file
  // is opened. For copy_object both "REPLACE" and an empty directive are refused, while a missing
  // one is not.
  const std::vector<Case> cases = {
      {[&] { return err(a.get_object(b(), "k", {}, {}, {}, {}, sse)); },
       "get_object::sse is not supported for dravik_kiv client"},
      {[&] { return err(a.head_object(b(), "k", {}, sse)); },
       "head_object::sse is not supported for dravik_kiv client"},
      {[&] { return err(a.put_object_from_buffer(b(), "k", {}, 0, ia, {}, {})); },
       "put_object_from_buffer::storage_class is not supported for dravik_kiv client"},
      {[&] { return err(a.put_object_from_stream(b(), "k", {}, 0, encrypted, {}, {})); },
       "put_object_from_stream::sse is not supported for dravik_kiv client"},
      {[&] { return err(a.put_object_from_file(b(), "k", "/nowhere", 0, {}, ia, {}, {})); },
       "put_object_from_file::storage_class is not supported for dravik_kiv client"},
      {[&] { return err(a.put_object_from_buffer(b(), "k", {}, 0, bad_acl, {}, {})); },
       acl_refusal},
      {[&] { return err(a.append_object_from_file(b(), "k", "/nowhere", 0, {}, {}, ia, {})); },
       "append_object_from_file::storage_class is not supported for dravik_kiv client"},
      {[&] { return err(a.append_object_from_buffer(b(), "k", {}, 0, {}, {}, encrypted, {})); },
       "append_object_from_buffer::sse is not supported for dravik_kiv client"},
      {[&] { return err(a.copy_object(b(), "k", "", "s", {}, {}, ia, {}, {})); },
       "copy_object::storage_class is not supported for dravik_kiv client"},
      {[&] { return err(a.copy_object(b(), "k", "", "s", {}, "REPLACE", {}, {}, {})); },
       "copy_object::meta_directive is not supported for dravik_kiv client"},
      {[&] { return err(a.copy_object(b(), "k", "", "s", {}, "", {}, {}, {})); },
       "copy_object::meta_directive is not supported for dravik_kiv client"},
      {[&] { return err(a.copy_object(b(), "k", "", "s", {}, {}, encrypted, {}, {})); },
       "copy_object::sse|src_sse is not supported for dravik_kiv client"},
      {[&] { return err(a.copy_object(b(), "k", "", "s", {}, {}, {}, {}, sse)); },
       "copy_object::sse|src_sse is not supported for dravik_kiv client"},
      {[&] { return err(a.copy_object(b(), "k", "other-bkt", "s", {}, {}, {}, {}, {})); },
       "copy_object::src_bucket must be equal to bucket"},
      {[&] { return err(a.copy_object(b(), "k", "", "s", {}, {}, bad_acl, {}, {})); }, acl_refusal},
      {[&] { return err(a.rename_object(b(), "k", "n", true, false)); },
       "rename_object::recursive_mkdir is not supported for dravik_kiv client"},
      {[&] { return err(a.set_object_meta(b(), "k", {}, directive)); },
       "set_object_meta::metadata_directive is not supported for dravik_kiv client"},
      {[&] { return err(a.delete_object(b(), "k", {}, {}, true)); },
       "delete_object::recursive is not supported for dravik_kiv client"},
      {[&] { return err(a.create_multipart_upload(b(), "k", ia, {})); },
       "create_multipart_upload::storage_class is not supported for dravik_kiv client"},
      {[&] { return err(a.create_multipart_upload(b(), "k", encrypted, {})); },
       "create_multipart_upload::sse is not supported for dravik_kiv client"},
      {[&] { return err(a.create_multipart_upload(b(), "k", bad_acl, {})); }, acl_refusal},
      {[&] { return err(a.upload_part_from_buffer(b(), "k", "u", 1, {}, 0, {}, sse)); },
       "upload_part_from_buffer::sse is not supported for dravik_kiv client"},
      {[&] { return err(a.upload_part_from_stream(b(), "k", "u", 1, {}, 0, {}, sse)); },
       "upload_part_from_stream::sse is not supported for dravik_kiv client"},
      {[&] { return err(a.upload_part_from_file(b(), "k", "u", 1, "/f", 0, {}, {}, sse)); },
       "upload_part_from_file::sse is not supported for dravik_kiv client"},
      {[&] {
         // The range is valid here, so the foreign source bucket is the only thing that can be
         // refused.
         return err(a.upload_part_copy(b(), "k", "other", "s", "u", 1, "bytes=0-1", {}, {}, {}));
       },
       "upload_part_copy::src_bucket must be same as bucket for dravik_kiv client"},
      {[&] {
         // Bucket and range are both acceptable here, which leaves the encryption setting as the
         // sole reason for the refusal.
         return err(a.upload_part_copy(b(), "k", b(), "s", "u", 1, "bytes=0-1", {}, {}, sse));
       },
       "upload_part_copy::sse|src_sse is not supported for dravik_kiv client"},
      {[&] { return err(a.upload_part_copy(b(), "k", b(), "s", "u", 1, {}, {}, {}, {})); },
       "upload_part_copy::copy_source_range is required for dravik_kiv client"},
      {[&] {
         // The end is the largest unsigned 64-bit number. As the range starts at 0 and includes
         // its end, its length would be one more than that and would not fit.
         return err(a.upload_part_copy(b(), "k", b(), "s", "u", 1, "bytes=0-18446744073709551615",
                                       {}, {}, {}));
       },
       "upload_part_copy::copy_source_range bytes=0-18446744073709551615 is too large, its length "
       "exceeds 18446744073709551615 bytes"},
      {[&] { return err(a.get_uploaded_part(b(), "k", "u", 1, {}, {}, {}, sse)); },
       "get_uploaded_part::sse is not supported for dravik_kiv client"},
      {[&] { return err(a.head_uploaded_part(b(), "k", "u", 1, {})); },
       "do_head_uploaded_part is not supported for dravik_kiv client"},
      {[&] { return err(a.create_bucket(b(), "fns")); },
       "create_bucket not supported for dravik_kiv client"},
      {[&] { return err(a.delete_bucket(b())); },
       "delete_bucket not supported for dravik_kiv client"},
      {[&] { return err(a.get_bucket_quota(b())); },
       "get_bucket_quota not supported for dravik_kiv client"},
      {[&] { return err(a.list_buckets({}, {})); },
       "list_buckets not supported for dravik_kiv client"},
      {[&] { return err(a.list_namespaces("i", 1, "", "", "")); },
       "list_namespaces not supported for dravik_kiv client"},
      {[&] { return err(a.get_namespace("i", "s")); },
       "get_namespace not supported for dravik_kiv client"},
      {[&] { return err(a.rename_folder(b(), "a/", "b/", false, false)); },
       "rename_folder not supported for dravik_kiv client"},
      {[&] { return err(a.put_symlink(b(), "l", b(), "t", {}, {})); },
       "put_symlink not supported for dravik_kiv client"},
      {[&] { return err(a.get_symlink(b(), "l")); },
       "get_symlink not supported for dravik_kiv client"},
      {[&] { return err(a.pre_signed_url("GET", b(), "k", 60, {}, {}, "", {}, false)); },
       "pre_signed_url not supported for dravik_kiv client"},
  };
  for (const auto& c : cases) {
    auto result = run(c.call());
    ASSERT_FALSE(result) << c.message;
    // The full text is compared, so rewording a refusal in the adapter also means changing its row
    // here.
    EXPECT_EQ(message_of(result.error()), c.message);
    // Marks the error as raised on the client side, not as an answer from the store.
    EXPECT_TRUE(result.error().client()) << c.message;
  }
  // Checked once after all rows, so a request sent by any one of them fails the test.
  EXPECT_TRUE(journal().empty());
  // An empty journal alone would not show that a client had been made and left unused. The lookup
  // itself must succeed in both sets and find no client stored for the bucket.
  for (auto* set : {&adapter_->rclient(), &adapter_->wclient()}) {
    auto stored = set->lookup(bucket());
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
  }
}

}  // namespace
}  // namespace kivnativeclient_core
