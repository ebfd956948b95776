// The file-space backend through the core client: lookups, reads, puts,
// metadata, copies, renames, deletes, listings and spaces against the
// file-space emulator, with their result records checked field by field.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "kivnativeclient_core/testing/memory_byte_stream.h"
#include "kivnativeclient_core/uni_client_pel/test_fixture.h"
#include "platform/crc/crc64.h"

namespace kivnativeclient_core {
namespace {

using test_support::pel_message;
using test_support::PelClientFixture;
namespace fs = std::filesystem;

// Gives these tests a suite name of their own; the client, the emulator, the request journal and
// the helpers come from the base fixture. A bucket is written as instance and space around a "#",
// such as "ins-1#other".
class PelObjectsTest : public PelClientFixture {};

// Stores one small file with metadata, then looks at it through head, status, a whole read and a
// ranged read. The values of the put result serve as the reference for the later records.
TEST_F(PelObjectsTest, HeadStatusAndReadsFillTheirRecords) {
  const std::string data = "0123456789abcdef";
  ObjectMeta meta;
  meta.meta = {{"color", "red"}};
  // The this-> is required: inside its own initializer the plain name put would mean the variable
  // being declared, not the fixture's method.
  const auto put = this->put("dir/a.json", data, {}, meta);
  EXPECT_FALSE(put.etag.empty());
  EXPECT_EQ(put.crc64, platform::crc::crc64(data));
  EXPECT_EQ(put.crc32c, std::nullopt);
  EXPECT_EQ(put.request_info.status_code, 200);
  EXPECT_FALSE(put.request_info.request_id.empty());
  // at(0) throws if no put was journaled, which fails the test instead of reading past the end.
  const auto user_agent = header_of(journal_of("PutFile").at(0), "User-Agent").value_or("");
  // Only the end of the header is compared, so the part in front of it may change without breaking
  // this test.
  EXPECT_TRUE(user_agent.ends_with(" -- halvex/nativeclient/1.1.21(welmora-native/1.0.0)"))
      << user_agent;

  auto head = client_->head_object(bucket(), "dir/a.json", std::nullopt);
  ASSERT_TRUE(head) << pel_message(head.error());
  const UniObject& object = head->object;
  EXPECT_EQ(object.bucket, bucket());
  EXPECT_EQ(object.key, "dir/a.json");
  EXPECT_EQ(object.etag, put.etag);
  EXPECT_EQ(object.object_type, "file");
  EXPECT_EQ(object.website_redirect_location, "");
  // Metadata without a content type sends it empty: nothing is guessed.
  EXPECT_EQ(object.meta.content_type, "");
  EXPECT_EQ(object.meta.meta, (TextMap{{"color", "red"}}));
  EXPECT_EQ(object.meta.cache_control, "");
  EXPECT_EQ(object.meta.expires, std::nullopt);
  EXPECT_EQ(object.crc32c, std::nullopt);
  // The 16 characters of data.
  EXPECT_EQ(object.size, 16);
  EXPECT_EQ(object.crc64, put.crc64);
  // Stops the test here when the time is missing, since the next check dereferences it.
  ASSERT_TRUE(object.last_modified);
  EXPECT_GT(platform::time::unix_nanos(*object.last_modified), 0);
  EXPECT_EQ(object.is_dir, std::nullopt);
  EXPECT_EQ(object.storage_class, orv_kiv_sdk::StorageClass::Standard);
  EXPECT_EQ(head->request_info.status_code, 200);
  EXPECT_EQ(head->request_info.header.at("x-pel-file-etag"), put.etag);

  auto status = client_->get_file_status(bucket(), "dir/a.json");
  ASSERT_TRUE(status) << pel_message(status.error());
  EXPECT_EQ(status->key, "dir/a.json");
  EXPECT_EQ(status->crc32, "");
  // The status record gives the checksum as decimal text, while head gives the same value as a
  // number.
  EXPECT_EQ(status->crc64, std::to_string(put.crc64));
  EXPECT_EQ(status->etag, put.etag);
  EXPECT_EQ(status->object_type, "file");
  EXPECT_EQ(status->normalized_crc32, std::nullopt);
  EXPECT_EQ(status->size, 16);
  EXPECT_EQ(status->last_modified, object.last_modified);

  // A folder is told by its header, passed on in the request information.
  auto folder = client_->get_file_status(bucket(), "dir");
  ASSERT_TRUE(folder) << pel_message(folder.error());
  EXPECT_EQ(folder->request_info.header.at("x-pel-is-folder"), "true");
  // A folder has no bytes to sum, and its checksum reads as the text "0", not as empty text.
  EXPECT_EQ(folder->crc64, "0");

  auto whole = run(client_->get_object_async(bucket(), "dir/a.json", std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt));
  ASSERT_TRUE(whole) << pel_message(whole.error());
  EXPECT_EQ(whole->content_range, "");
  EXPECT_EQ(whole->etag, put.etag);
  EXPECT_EQ(whole->crc64, put.crc64);
  EXPECT_EQ(whole->size, 16);
  EXPECT_EQ(read_all_of(*whole->body), data);

  // Drops the whole read above from the journal; without this the count of GetFile requests below
  // would be 2.
  clear_journal();
  auto ranged = run(client_->get_object_async(bucket(), "dir/a.json", std::nullopt, std::nullopt,
                                              "bytes=2-5", std::nullopt));
  ASSERT_TRUE(ranged) << pel_message(ranged.error());
  // Both ends of a byte range are included: 2-5 covers four bytes, "2345", and the number after
  // the slash is the size of the whole file.
  EXPECT_EQ(ranged->content_range, "bytes 2-5/16");
  EXPECT_EQ(ranged->request_info.status_code, 206);
  EXPECT_EQ(read_all_of(*ranged->body), "2345");
  const auto gets = journal_of("GetFile");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(header_of(gets[0], "Range"), "bytes=2-5");

  auto missing = client_->head_object(bucket(), "dir/none", std::nullopt);
  ASSERT_FALSE(missing);
  // The ASSERT guards the pointer use below: server() must give a server error before its status
  // can be read.
  ASSERT_TRUE(missing.error().server());
  EXPECT_EQ(missing.error().server()->status_code, 404);
}

// The call that opens the read succeeds, because a checksum over the whole body can only be
// compared once the last byte has arrived. The mismatch therefore shows up while the body is being
// read.
TEST_F(PelObjectsTest, AWholeReadWithAWrongChecksumFailsAtItsEnd) {
  const auto put = this->put("crc", "checked bytes");
  // Added after the put and limited to GetFile, so the stored file and its reported checksum are
  // right and only the answer to the read is altered.
  add_fault("op=GetFile,action=wrong_checksum");
  auto read = run(client_->get_object_async(bucket(), "crc", std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt));
  ASSERT_TRUE(read) << pel_message(read.error());
  // read_all_of gives a read error back as text. XOR with a non-zero constant always changes the
  // number, so the expected and actual checksums are sure to differ.
  EXPECT_EQ(read_all_of(*read->body),
            fmt::format("error: CRC64 checksum mismatch: expected {}, got {}", put.crc64 ^ 0x5a5a,
                        put.crc64));
}

// Stores content by the three put paths plus a put without content, then reads the four keys back.
// Checksums are compared with ones computed locally from the source text.
TEST_F(PelObjectsTest, PutsFromBuffersStreamsAndFilesStoreTheirBytes) {
  const std::string big(300'000, 'q');
  // Blocks are sent back to back; an empty block adds nothing.
  std::vector<platform::bytes::Bytes> blocks{platform::bytes::Bytes::from_string("ab"),
                                             platform::bytes::Bytes(),
                                             platform::bytes::Bytes::from_string("cd")};
  auto from_buffer = run(client_->put_object_from_buffer_async(bucket(), "buf", std::move(blocks),
                                                               -1, {}, std::nullopt));
  ASSERT_TRUE(from_buffer) << pel_message(from_buffer.error());
  // The blocks of 2, 0 and 2 bytes must give the checksum of the joined text "abcd", though the
  // length was passed as -1.
  EXPECT_EQ(from_buffer->crc64, platform::crc::crc64("abcd"));

  auto from_stream = run(client_->put_object_from_stream_async(
      bucket(), "stream", std::make_unique<test_support::MemoryByteStream>(big, 7000),
      static_cast<std::int64_t>(big.size()), {}, std::nullopt));
  ASSERT_TRUE(from_stream) << pel_message(from_stream.error());
  EXPECT_EQ(from_stream->crc64, platform::crc::crc64(big));

  // The process id in the name keeps test processes running side by side from sharing a file. The
  // unnamed stream below closes at the end of its statement, so the bytes are on disk before the
  // upload opens the file.
  const fs::path file = fs::temp_directory_path() / ("pel-put-" + std::to_string(::getpid()));
  { std::ofstream(file, std::ios::binary) << big; }
  // The MD5 text is not a digest of the file, or of anything, yet the put must succeed: the
  // argument has no effect on the upload.
  auto from_file = run(client_->put_object_from_file_async(bucket(), "file.bin", file.string(), -1,
                                                           "ignored-md5", {}, std::nullopt));
  // Removed before the ASSERT, because a failing ASSERT returns from the test at once and would
  // leave the file behind.
  fs::remove(file);
  ASSERT_TRUE(from_file) << pel_message(from_file.error());
  EXPECT_EQ(from_file->crc64, platform::crc::crc64(big));

  // No content at all is a valid put and stores an empty file, which the table below reads back as
  // "".
  auto empty = run(
      client_->put_object_from_buffer_async(bucket(), "empty", std::nullopt, -1, {}, std::nullopt));
  ASSERT_TRUE(empty) << pel_message(empty.error());

  const std::pair<std::string, std::string> stored[] = {
      {"buf", "abcd"}, {"stream", big}, {"file.bin", big}, {"empty", ""}};
  for (const auto& [key, expected] : stored) {
    auto read = run(client_->get_object_async(bucket(), key, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt));
    ASSERT_TRUE(read) << key << ": " << pel_message(read.error());
    EXPECT_EQ(read_all_of(*read->body), expected) << key;
  }
  // The octet-stream file body kept no content type guess; a missing local
  // file is a clear error.
  auto absent = run(client_->put_object_from_file_async(bucket(), "nofile", "/nonexistent/pel-file",
                                                        -1, std::nullopt, {}, std::nullopt));
  ASSERT_FALSE(absent);
  // The error from opening the file must come back as a client error with the system's reason in
  // it, not as a server error.
  EXPECT_EQ(pel_message(absent.error()),
            "client error: failed to prepare body: No such file or directory (os error 2)");
}

// Time-outs too long for the clock's nanoseconds mean no limit: a put and its
// read back go through.
TEST_F(PelObjectsTest, HugeTimeOutsFailNoRequest) {
  // The smallest count of milliseconds that no longer fits: the division gives 9223372036854, and
  // one more is 9223372036855, whose product with 1000000 is above 9223372036854775807.
  constexpr std::int64_t kNanosOverflowMs = std::chrono::nanoseconds::max().count() / 1'000'000 + 1;
  // The values would go wrong in different ways if the product simply wrapped. The first and the
  // last would turn negative, while 2^62 times 1000000 is a multiple of 2^64 and would wrap to
  // exactly zero, a time-out that has already run out.
  for (const std::int64_t ms :
       {kNanosOverflowMs, std::int64_t{1} << 62, std::numeric_limits<std::int64_t>::max()}) {
    // The same checks run for three values, so a failure message needs the value to tell which
    // round it came from.
    SCOPED_TRACE(ms);
    auto config = this->config();
    config.connection_options = ConnectionOptions{.connect_timeout_ms = ms,
                                                  .request_timeout_ms = ms,
                                                  .max_connections = 16,
                                                  .idle_connection_time_ms = ms};
    // Each round starts a client with its own configuration, so the put and the read below run
    // under that round's time-outs.
    start_client(std::move(config));
    put("huge", "no limit");
    auto read = run(client_->get_object_async(bucket(), "huge", std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt));
    ASSERT_TRUE(read) << pel_message(read.error());
    EXPECT_EQ(read_all_of(*read->body), "no limit");
  }
}

// Covers the choice between the write options' content type and the metadata's, and the guess from
// the key that is made only when neither is given.
TEST_F(PelObjectsTest, ContentTypesFollowTheOptionsThenTheMetadata) {
  // sent is the header expected on the wire, where none stands for a header that is missing or
  // empty.
  struct Case {
    std::string name;
    std::optional<std::string> option;
    std::optional<std::string> meta;  // none: no metadata
    std::string key;
    std::optional<std::string> sent;
  };
  // The keys end in .json where a wrong guess would show: c.json and e.json must not be sent as
  // application/json, while d.json, with neither source set, must be.
  const Case cases[] = {
      {"OptionWins", "text/plain", "image/png", "a.bin", "text/plain"},
      {"EmptyOptionGivesMeta", "", "image/png", "b.bin", "image/png"},
      {"EmptyMetaIsSentEmpty", std::nullopt, "", "c.json", std::nullopt},
      {"GuessedWithoutEither", std::nullopt, std::nullopt, "d.json", "application/json"},
      {"EmptyOptionIsSentEmpty", "", std::nullopt, "e.json", std::nullopt},
  };
  for (const auto& c : cases) {
    WriteOptions options;
    options.content_type = c.option;
    std::optional<ObjectMeta> meta;
    // Metadata with an empty content type and no metadata at all are different cases, so the
    // object is created only when the row gives a value.
    if (c.meta) {
      meta.emplace();
      meta->content_type = *c.meta;
    }
    // Clears the requests of the row before, so that exactly one PutFile is expected each time.
    clear_journal();
    put(c.key, "x", options, meta);
    const auto puts = journal_of("PutFile");
    ASSERT_EQ(puts.size(), 1u) << c.name;
    auto sent = header_of(puts[0], "Content-Type");
    // Folds an empty header into a missing one, since both tell the service no type. The rows
    // therefore prove that nothing was guessed, not which of the two forms was used.
    if (sent && sent->empty()) sent.reset();
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

// The steps build on each other: the file whose metadata is set is copied, then renamed, and what
// the renames leave behind is moved with its folder at the end. Changing one step can break a
// later one.
TEST_F(PelObjectsTest, MetadataCopiesAndRenames) {
  put("m/src.txt", "copy me");
  ObjectMeta meta;
  meta.content_type = "text/x-note";
  meta.meta = {{"k", "v"}};
  // Metadata is replaced without sending the content again; the head below must show both the new
  // type and the new map.
  auto set = run(client_->set_object_meta_async(bucket(), "m/src.txt", std::nullopt, meta));
  ASSERT_TRUE(set) << pel_message(set.error());
  EXPECT_EQ(set->status_code, 200);
  auto head = client_->head_object(bucket(), "m/src.txt", std::nullopt);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->object.meta.content_type, "text/x-note");
  EXPECT_EQ(head->object.meta.meta, (TextMap{{"k", "v"}}));

  // A copy stays in its instance but may change space.
  auto copy = client_->copy_object("ins-1#other", "copied.txt", bucket(), "m/src.txt", std::nullopt,
                                   "COPY", {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(copy) << pel_message(copy.error());
  // The copy result has no etag to compare, so the content is verified through the checksum in the
  // target's status instead.
  EXPECT_EQ(copy->etag, "");
  EXPECT_FALSE(copy->request_info.request_id.empty());
  auto copied = client_->get_file_status("ins-1#other", "copied.txt");
  ASSERT_TRUE(copied) << pel_message(copied.error());
  EXPECT_EQ(copied->crc64, std::to_string(platform::crc::crc64("copy me")));
  // Same source, but the target names ins-2 while the source is in ins-1, which must be refused
  // with a message of its own.
  auto other_instance = client_->copy_object("ins-2#docs", "x", bucket(), "m/src.txt", std::nullopt,
                                             std::nullopt, {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(other_instance);
  EXPECT_EQ(pel_message(other_instance.error()),
            "copy_object::src_instance_id must be same as instance_id");

  auto renamed = client_->rename_object(bucket(), "m/src.txt", "m/dst.txt", false, false);
  ASSERT_TRUE(renamed) << pel_message(renamed.error());
  // A rename moves rather than copies: the old key must be gone and the new one present.
  EXPECT_FALSE(client_->head_object(bucket(), "m/src.txt", std::nullopt));
  EXPECT_TRUE(client_->head_object(bucket(), "m/dst.txt", std::nullopt));

  put("m/other.txt", "o");
  // The target exists from the rename above. With the last argument true the service must answer
  // with a conflict instead of replacing it.
  auto refused = client_->rename_object(bucket(), "m/other.txt", "m/dst.txt", false, true);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().server());
  EXPECT_EQ(refused.error().server()->status_code, 409);
  EXPECT_EQ(refused.error().server()->code, "FileAlreadyExists");

  clear_journal();
  auto folder = run(client_->rename_folder_async(bucket(), "m/", "n/", false, false));
  ASSERT_TRUE(folder) << pel_message(folder.error());
  const auto renames = journal_of("RenameFolder");
  ASSERT_EQ(renames.size(), 1u);
  // The folder's closing slash is kept in the request path.
  EXPECT_EQ(renames[0].target, "/v1/instances/ins-1/spaces/docs/folders/m/");
  EXPECT_TRUE(client_->head_object(bucket(), "n/dst.txt", std::nullopt));
  // other.txt is found under n/ because the refused rename left it in m/, so this also shows that
  // the conflict did not move or delete the source.
  EXPECT_TRUE(client_->head_object(bucket(), "n/other.txt", std::nullopt));
}

// Covers the single, folder and batch deletes. The batch cases matter most: a key that fails is
// listed in the result, while the call as a whole still succeeds.
TEST_F(PelObjectsTest, DeletesOfFilesFoldersAndBatches) {
  // d/b is left out on purpose; the batch below needs one key that does not exist.
  for (const auto* key : {"d/a", "d/c", "f/x", "f/y/z", "single"}) put(key, "1");
  auto single = client_->delete_object(bucket(), "single", false, std::nullopt);
  ASSERT_TRUE(single) << pel_message(single.error());
  EXPECT_EQ(single->status_code, 200);
  EXPECT_FALSE(client_->head_object(bucket(), "single", std::nullopt));

  // The closing slash and the last argument send this to DeleteFolder. The if-match text is
  // accepted but must not reach the wire for a folder, which the header check below confirms.
  auto folder = run(backend().delete_object(bucket(), "f/", std::nullopt, "ignored", true));
  ASSERT_TRUE(folder) << pel_message(folder.error());
  const auto folder_deletes = journal_of("DeleteFolder");
  ASSERT_EQ(folder_deletes.size(), 1u);
  EXPECT_EQ(header_of(folder_deletes[0], "if-match"), std::nullopt);
  // The nested f/y/z must go with its folder, not just the direct child f/x.
  EXPECT_FALSE(client_->head_object(bucket(), "f/y/z", std::nullopt));

  // Of the three keys d/b is missing. It has to appear under errors without keeping d/a and d/c,
  // on either side of it, from being deleted.
  auto batch = client_->delete_multi_objects(bucket(), {"d/a", "d/b", "d/c"});
  ASSERT_TRUE(batch) << pel_message(batch.error());
  EXPECT_EQ(batch->deleted, (std::vector<UniDeletedObject>{{"d/a", false}, {"d/c", false}}));
  EXPECT_EQ(batch->errors, (std::vector<UniDeleteError>{{"d/b", "NoSuchFile", "file not found"}}));
  EXPECT_EQ(batch->request_info.status_code, 200);
  EXPECT_FALSE(batch->request_info.request_id.empty());

  clear_journal();
  // Bucket text that cannot be parsed fails per key: the call succeeds and repeats the same error
  // for k1 and k2, with an empty code because no service answered.
  auto bad = run(backend().delete_multi_objects("abc", {"k1", "k2"}));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->errors, (std::vector<UniDeleteError>{{"k1", "", "invalid namespace"},
                                                      {"k2", "", "invalid namespace"}}));
  // An empty batch succeeds with default request information, as there is nothing to ask the
  // service.
  auto none = run(backend().delete_multi_objects(bucket(), {}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->request_info, UniRequestInfo{});
  // Counts for both calls above: neither the unparsable bucket nor the empty batch may send a
  // request.
  EXPECT_EQ(journal_size(), 0u);
}

// Walks a listing to its end the way a caller would, feeding the token of each page into the next
// call and collecting keys and prefixes on the way.
TEST_F(PelObjectsTest, ListingsPageByPage) {
  for (const auto* key : {"l/a", "l/b", "l/c", "l/sub/x", "l/sub/y", "l/t/z"}) put(key, "v");
  std::vector<std::string> keys, prefixes;
  std::string token;
  int pages = 0;
  clear_journal();
  do {
    // With "/" as delimiter, the files below l/sub/ and l/t/ are folded into one prefix each, so
    // l/sub/x and l/sub/y never appear as keys.
    auto page = client_->list_objects(bucket(), "l/", 2, "/", token, "", true);
    ASSERT_TRUE(page) << pel_message(page.error());
    for (const auto& object : page->objects) {
      EXPECT_EQ(object.bucket, bucket());
      EXPECT_EQ(object.size, 1);
      EXPECT_EQ(object.crc64, platform::crc::crc64("v"));
      EXPECT_EQ(object.storage_class, orv_kiv_sdk::StorageClass::Standard);
      EXPECT_TRUE(object.last_modified);
      keys.push_back(object.key);
    }
    for (const auto& prefix : page->common_prefixes) {
      EXPECT_TRUE(prefix.last_modified);
      prefixes.push_back(prefix.prefix);
    }
    // The two signs of a further page must agree, since the loop follows the token alone.
    EXPECT_EQ(page->is_truncated, !page->next_continuation_token.empty());
    token = page->next_continuation_token;
    // Ends the test if the token never becomes empty; without a bound such a fault would loop for
    // ever.
    ASSERT_LT(++pages, 10);
  } while (!token.empty());
  EXPECT_EQ(keys, (std::vector<std::string>{"l/a", "l/b", "l/c"}));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"l/sub/", "l/t/"}));
  // Files and prefixes share the page size: three keys and two prefixes are five entries, so at
  // two per page the pages hold 2, 2 and 1.
  EXPECT_EQ(pages, 3);
  const auto lists = journal_of("ListFiles");
  ASSERT_FALSE(lists.empty());
  // The slash in the prefix and delimiter is percent-encoded, and the first page sends its marker
  // as an empty value rather than leaving it out.
  EXPECT_EQ(lists[0].target,
            "/v1/instances/ins-1/spaces/docs/files?prefix=l%2F&delimiter=%2F&limit=2&marker=");
}

// Puts files into two spaces of one instance, then checks the list of spaces, one space, and the
// quota and usage of the first.
TEST_F(PelObjectsTest, SpacesAndQuota) {
  put("q", "12345");
  put("x", "1");
  // This byte goes into another space of the same instance. It must show up in the list of spaces
  // but not in the usage of docs.
  client_->put_object("ins-1#other", "o", platform::bytes::Bytes::from_string("1"), 1, {},
                      std::nullopt);
  clear_journal();
  // A limit of 0 and empty filters count as not given, which is why the request path checked below
  // has no query string.
  auto spaces = run(backend().list_namespaces("ins-1", 0, "", "", ""));
  ASSERT_TRUE(spaces) << pel_message(spaces.error());
  ASSERT_EQ(spaces->namespaces.size(), 2u);
  EXPECT_EQ(spaces->namespaces[0], (UniNamespace{"ins-1", "docs", "docs", "", "", {}}));
  EXPECT_EQ(spaces->namespaces[1].space_id, "other");
  EXPECT_FALSE(spaces->is_truncated);
  EXPECT_EQ(journal_of("ListSpaces").at(0).target, "/v1/instances/ins-1/spaces");

  auto space = run(backend().get_namespace("ins-1", "docs"));
  ASSERT_TRUE(space) << pel_message(space.error());
  EXPECT_EQ(space->namespace_.name, "docs");
  EXPECT_EQ(space->request_info.status_code, 200);

  auto quota = run(backend().get_bucket_quota(bucket()));
  ASSERT_TRUE(quota) << pel_message(quota.error());
  ASSERT_TRUE(quota->quota);
  // Only the equality of the two halves is checked here, so this line would not notice if they
  // were swapped.
  EXPECT_EQ(quota->quota->first, quota->quota->second);
  // Usage is decimal text: the five bytes of q plus the one byte of x, without the byte in the
  // other space.
  EXPECT_EQ(quota->usage, "6");

  // The bucket type is the same for any name: text that is no valid bucket still gets an answer,
  // and the default request information shows that it did not come from the service.
  auto type = client_->get_bucket_type("any text");
  ASSERT_TRUE(type);
  EXPECT_EQ(type->bucket_type, orv_kiv_sdk::BucketType::Hns);
  EXPECT_EQ(type->request_info, UniRequestInfo{});
}

// A table of calls that must fail locally, each with its exact message. The texts are part of what
// callers see, so a reworded message or a changed order of checks fails here.
TEST_F(PelObjectsTest, RefusalsCarryTheirMessageAndSendNothing) {
  using Call = std::function<KivResult<void>(UniClient&)>;
  // Runs a call and keeps only success or error, so that methods with different result types fit
  // into one table.
  const auto drop = [this](auto task) -> KivResult<void> {
    auto result = run(std::move(task));
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::string b = bucket();
  WriteOptions bad_class;
  // Only the exact text STANDARD is accepted, so the lower-case spelling serves as a refused
  // class.
  bad_class.storage_class = "standard";
  WriteOptions acl;
  // An empty ACL still counts as given; the refusal depends on presence, not on the text.
  acl.canned_acl = "";
  WriteOptions forbid;
  forbid.forbid_overwrite = true;
  ObjectMeta cached;
  cached.cache_control = "no-cache";
  ObjectMeta directive;
  directive.metadata_directive = MetadataDirective::Replace;
  // Where a row pairs the bucket "abc" with an option error, it pins the order: the option is
  // refused before the bucket is parsed. The lambdas capture locals by reference and must not
  // outlive this test.
  const std::pair<std::string, Call> cases[] = {
      {"create_bucket not supported for pel client",
       [&](UniClient& c) { return drop(c.create_bucket(b, "hns")); }},
      {"delete_bucket not supported for pel client",
       [&](UniClient& c) { return drop(c.delete_bucket(b)); }},
      {"head_bucket not supported for pel client",
       [&](UniClient& c) { return drop(c.head_bucket(b)); }},
      {"list_buckets not supported for pel client",
       [&](UniClient& c) { return drop(c.list_buckets(std::nullopt, std::nullopt)); }},
      {"list_versions not supported for pel client",
       [&](UniClient& c) { return drop(c.list_versions(b, "", 10, "", "", "")); }},
      {"put_object_tags not supported for pel client",
       [&](UniClient& c) { return drop(c.put_object_tags(b, "k", {})); }},
      {"get_object_tags not supported for pel client",
       [&](UniClient& c) { return drop(c.get_object_tags(b, "k")); }},
      {"delete_object_tags not supported for pel client",
       [&](UniClient& c) { return drop(c.delete_object_tags(b, "k")); }},
      {"put_symlink not supported for pel client",
       [&](UniClient& c) { return drop(c.put_symlink(b, "k", b, "t", {}, std::nullopt)); }},
      {"get_symlink not supported for pel client",
       [&](UniClient& c) { return drop(c.get_symlink(b, "k")); }},
      {"pre_signed_url not supported for pel client",
       [&](UniClient& c) {
         return drop(c.pre_signed_url("GET", b, "k", 60, {}, {}, "", std::nullopt, false));
       }},
      {"list_multipart_uploads not supported for pel client",
       [&](UniClient& c) { return drop(c.list_multipart_uploads(b, "", "", "", 10)); }},
      {"append_object_from_file not supported for pel client",
       [&](UniClient& c) {
         return drop(c.append_object_from_file(b, "k", "/tmp/x", 1, 0, 0, {}, std::nullopt));
       }},
      {"invalid namespace",
       [&](UniClient& c) {
         // Here "abc" is itself the expected fault: appending from a buffer is not refused as an
         // operation, so the call gets as far as parsing the bucket.
         return drop(
             c.append_object_from_buffer("abc", "k", std::nullopt, 0, 0, 0, {}, std::nullopt));
       }},
      {"do_head_uploaded_part is not supported for pel client",
       [&](UniClient& c) { return drop(c.head_uploaded_part(b, "k", "u", 1, std::nullopt)); }},
      {"get_object::version_id|sse is not supported for pel client",
       [&](UniClient& c) {
         // An empty version id is still a given one and is refused.
         return drop(
             c.get_object(b, "k", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
       }},
      {"head_object::version_id|sse is not supported for pel client",
       [&](UniClient& c) { return drop(c.head_object("abc", "k", std::nullopt, Sse{SseKiv{}})); }},
      {"list_objects::start_after is not supported for pel client",
       [&](UniClient& c) { return drop(c.list_objects("abc", "", 10, "", "", "a", false)); }},
      {"delete_object::version_id is not supported for pel client",
       [&](UniClient& c) { return drop(c.delete_object(b, "k", "", std::nullopt, false)); }},
      {"rename_object::recursive_mkdir is not supported for pel client",
       [&](UniClient& c) { return drop(c.rename_object("abc", "a", "b", true, false)); }},
      {"rename_folder::recursive_mkdir is not supported for pel client",
       [&](UniClient& c) { return drop(c.rename_folder(b, "a/", "b/", true, false)); }},
      {"set_object_meta::version_id is not supported for pel client",
       [&](UniClient& c) { return drop(c.set_object_meta(b, "k", "", {})); }},
      {"set_object_meta::cache_control|content_disposition|content_encoding|content_language|"
       "expires|"
       "metadata_directive is not supported for pel client",
       [&](UniClient& c) { return drop(c.set_object_meta(b, "k", std::nullopt, directive)); }},
      {"copy_object::storage_class is not supported for pel client",
       [&](UniClient& c) {
         return drop(c.copy_object(b, "k", b, "s", std::nullopt, std::nullopt, bad_class,
                                   std::nullopt, std::nullopt));
       }},
      {"copy_object::meta_directive is not supported for pel client",
       [&](UniClient& c) {
         // The directive is matched by exact case: "copy" is refused here, while "COPY" is
         // accepted in the copy test above.
         return drop(
             c.copy_object(b, "k", b, "s", std::nullopt, "copy", {}, std::nullopt, std::nullopt));
       }},
      {"copy_object::content_type|forbid_overwrite|if_match|sse|src_sse|canned_acl is not "
       "supported for pel client",
       [&](UniClient& c) {
         return drop(c.copy_object("abc", "k", b, "s", std::nullopt, std::nullopt, forbid,
                                   std::nullopt, std::nullopt));
       }},
      {"copy_object::meta_parameters is not supported for pel client",
       [&](UniClient& c) {
         // Metadata is refused by its mere presence: a default ObjectMeta with nothing filled in
         // is enough.
         return drop(
             c.copy_object(b, "k", b, "s", std::nullopt, "COPY", {}, ObjectMeta{}, std::nullopt));
       }},
      {"put_object_from_buffer::storage_class is not supported for pel client",
       [&](UniClient& c) {
         return drop(c.put_object_from_buffer(b, "k", std::nullopt, 0, bad_class, std::nullopt,
                                              std::nullopt));
       }},
      {"put_object_from_stream::sse|canned_acl is not supported for pel client",
       [&](UniClient& c) {
         // The stream is null on purpose; the ACL is refused before the content matters.
         return drop(c.put_object_from_stream(b, "k", nullptr, 0, acl, std::nullopt, std::nullopt));
       }},
      {"put_object_from_file::cache_control|content_disposition|content_encoding|content_language|"
       "expires is not "
       "supported for pel client",
       [&](UniClient& c) {
         // The file need not exist, because the metadata is refused before the path is used.
         return drop(
             c.put_object_from_file(b, "k", "/tmp/x", 0, std::nullopt, {}, cached, std::nullopt));
       }},
      {"create_multipart_upload::sse|canned_acl is not supported for pel client",
       [&](UniClient& c) {
         return drop(c.create_multipart_upload("abc", "k", acl, std::nullopt));
       }},
      {"upload_part_from_buffer::sse is not supported for pel client",
       [&](UniClient& c) {
         return drop(c.upload_part_from_buffer("abc", "k", "u", 1, std::nullopt, 0, std::nullopt,
                                               Sse{SseKiv{}}));
       }},
      {"upload_part_copy::src_bucket must be same as bucket for pel client",
       [&](UniClient& c) {
         // Two problems at once: the buckets differ only in letter case and an sse is given. The
         // bucket message must win.
         return drop(c.upload_part_copy(b, "k", "ins-1#Docs", "s", "u", 1, std::nullopt,
                                        std::nullopt, std::nullopt, Sse{SseKiv{}}));
       }},
      {"upload_part_copy::sse|src_sse is not supported for pel client",
       [&](UniClient& c) {
         // The same call with equal buckets, so this time the sse refusal comes through.
         return drop(c.upload_part_copy(b, "k", b, "s", "u", 1, std::nullopt, std::nullopt,
                                        std::nullopt, Sse{SseKiv{}}));
       }},
      {"get_uploaded_part::sse is not supported for pel client",
       [&](UniClient& c) {
         return drop(c.get_uploaded_part("abc", "k", "u", 1, std::nullopt, std::nullopt,
                                         std::nullopt, Sse{SseKiv{}}));
       }},
      {"empty namespace", [&](UniClient& c) { return drop(c.get_file_status("", "k")); }},
      {"client error: invalid if-match header: failed to parse header value",
       [&](UniClient& c) { return drop(c.delete_object(b, "k", std::nullopt, "a\nb", false)); }},
      {"client error: invalid copy-source-if-match header: failed to parse header value",
       [&](UniClient& c) {
         // A line break cannot be part of a header value, so the condition fails while the request
         // is being built and is never sent.
         return drop(c.upload_part_copy(b, "k", b, "s", "u", 1, std::nullopt, "a\nb", std::nullopt,
                                        std::nullopt));
       }},
      {"client error: if_match cannot be used with forbid_overwrite",
       [&](UniClient& c) {
         // Each option is allowed alone; together they are refused even though the part list is
         // empty.
         return drop(c.complete_multipart_upload(b, "k", "u", {}, true, "etag"));
       }},
  };
  for (const auto& [message, call] : cases) {
    auto result = call(backend());
    ASSERT_FALSE(result) << message;
    // Beside the text, the kind of error matters: a refusal must not look like an answer from the
    // service.
    EXPECT_TRUE(result.error().is_client()) << message;
    EXPECT_EQ(pel_message(result.error()), message);
  }
  // One count for the whole table: had a single row sent a request, this would fail, though
  // without telling which row it was.
  EXPECT_EQ(journal_size(), 0u);
}

// Numbers the service reads as 32-bit values are refused, never cut to their
// low bits: part 4294967297 must not overwrite part 1.
TEST_F(PelObjectsTest, NumbersOutsideTheServicesRangeAreRefused) {
  // 2^32 + 1, whose low 32 bits are 1. Cut instead of refused, it would look like a perfectly
  // valid limit or part number.
  constexpr std::int64_t kWraps = 4294967297;
  const std::string b = bucket();
  const std::pair<std::string, std::function<KivResult<void>()>> cases[] = {
      {"list_objects::max_keys 4294967297 is out of range for pel client",
       [&]() -> KivResult<void> {
         auto r = client_->list_objects(b, "", kWraps, "", "", "", false);
         // Drops the value and keeps the error, so calls with different result types share one
         // signature.
         return r ? KivResult<void>{} : std::unexpected(r.error());
       }},
      {"list_namespaces::limit 4294967297 is out of range for pel client",
       [&]() -> KivResult<void> {
         auto r = run(backend().list_namespaces("ins-1", kWraps, "", "", ""));
         return r ? KivResult<void>{} : std::unexpected(r.error());
       }},
      {"upload_part_from_buffer::part_number 4294967297 is out of range for pel client",
       [&]() -> KivResult<void> {
         // Called through the client's upload_part, yet the expected message names
         // upload_part_from_buffer, the backend method that makes the check.
         auto r = client_->upload_part(b, "k", "u", kWraps,
                                       platform::bytes::Bytes::from_string("x"), 1, std::nullopt);
         return r ? KivResult<void>{} : std::unexpected(r.error());
       }},
      {"get_uploaded_part::part_number 4294967297 is out of range for pel client",
       [&]() -> KivResult<void> {
         auto r = run(backend().get_uploaded_part(b, "k", "u", kWraps, std::nullopt, std::nullopt,
                                                  std::nullopt, std::nullopt));
         return r ? KivResult<void>{} : std::unexpected(r.error());
       }},
      {"complete_multipart_upload::part_number 4294967297 is out of range for pel client",
       [&]() -> KivResult<void> {
         auto r =
             client_->complete_multipart_upload(b, "k", "u", {{kWraps, "e"}}, false, std::nullopt);
         return r ? KivResult<void>{} : std::unexpected(r.error());
       }},
  };
  for (const auto& [message, call] : cases) {
    auto result = call();
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(pel_message(result.error()), message);
  }
  // A refusal must come before sending; a request in the journal would mean that a number had
  // reached the service.
  EXPECT_EQ(journal_size(), 0u);
}

// A write the service carried out is not reported failed over a malformed
// CRC-32C header: the header reads as absent.
TEST_F(PelObjectsTest, AMalformedCrc32cOfACarriedOutWriteReadsAsAbsent) {
  // The emulator is told to give a fixed 200 answer for each write, so the test controls the
  // checksum header exactly.
  const std::string data = "stored";
  emulator::FaultRule put_rule;
  put_rule.operation = "PutFile";
  put_rule.status = 200;
  // A leading plus sign is not accepted as part of the number, so the value counts as malformed
  // although a lenient parser would read 12.
  put_rule.headers = {{"x-pel-file-hash-crc32c", "+12"}};
  // The body carries the true CRC-64 of the data, which leaves the CRC-32C header as the only
  // thing wrong with the answer.
  put_rule.body = fmt::format(R"({{"FilePath":"w","Etag":"e1","HashCrc64Ecma":{}}})",
                              platform::crc::crc64(data));
  emulator_->service().faults().add(put_rule);
  const auto put = this->put("w", data);
  // The etag comes from the scripted body, which shows that the rest of the answer is still used
  // when the header is not.
  EXPECT_EQ(put.etag, "e1");
  EXPECT_EQ(put.crc32c, std::nullopt);

  emulator::FaultRule complete_rule;
  complete_rule.operation = "CompleteMultipart";
  complete_rule.status = 200;
  // 2^32, one above the largest unsigned 32-bit value. Well formed as digits but out of range, it
  // has to be dropped, not wrapped to 0.
  complete_rule.headers = {{"x-pel-file-hash-crc32c", "4294967296"}};
  complete_rule.body = R"({"FilePath":"w","Etag":"e2","HashCrc64Ecma":18446744073709551615})";
  emulator_->service().faults().add(complete_rule);
  auto complete = client_->complete_multipart_upload(bucket(), "w", "u", {}, false, std::nullopt);
  ASSERT_TRUE(complete) << pel_message(complete.error());
  EXPECT_EQ(complete->etag, "e2");
  // The largest unsigned 64-bit value must survive the JSON parsing exactly; going through a
  // double or a signed type would change it.
  EXPECT_EQ(complete->crc64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(complete->crc32c, std::nullopt);

  // A well-formed one is read.
  complete_rule.headers = {{"x-pel-file-hash-crc32c", " 123 "}};
  emulator_->service().faults().add(complete_rule);
  complete = client_->complete_multipart_upload(bucket(), "w", "u", {}, false, std::nullopt);
  ASSERT_TRUE(complete) << pel_message(complete.error());
  // Blanks around the digits are allowed, so " 123 " reads as 123. This also shows that the absent
  // values above come from bad content and not from a header that is never read.
  EXPECT_EQ(complete->crc32c, 123u);
}

}  // namespace
}  // namespace kivnativeclient_core
