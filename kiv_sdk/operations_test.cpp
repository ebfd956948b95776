// The client's copy, metadata, tag, bucket, version-listing, stream and file
// upload and multipart operations against the internal-store emulator: the
// exact request on the wire and the answer in the output record.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kiv_sdk/kiv.h"
#include "kiv_sdk/testing/emulated_client.h"
#include "platform/crc/crc64.h"
#include "platform/http/body.h"
#include "platform/time/rfc3339.h"

namespace kiv_sdk {
namespace {

using platform::bytes::Bytes;
using platform::http::testing::run_coro;
using std::chrono::milliseconds;
using testing::drain;
using testing::header;
using testing::kBucket;

// Adds short helpers to the emulator fixture. The tests drive client_ through run_coro on io_ and
// then read from the journal what reached the emulator, so a helper that sends a request also
// changes what last() returns.
class OperationsTest : public testing::EmulatedClientTest {
 protected:
  // Folds a failure of the request or of the body into a text in angle brackets, so that a plain
  // comparison with the expected content prints the error when it does not match.
  std::string get(const std::string& key) {
    auto got = run_coro(io_, client_->get_object({.key = key}));
    if (!got) return "<" + got.error().format_message() + ">";
    auto body = run_coro(io_, drain(std::move(got->content)));
    return body ? *body : "<" + body.error().format_message() + ">";
  }
  // Needs at least one journalled request, since back() on an empty journal is undefined. Read it
  // before calling get(), which adds an entry of its own.
  emulator::JournalEntry last() { return journal().back(); }
  KivResult<CreateMultipartUploadOutput> start_upload(const std::string& key) {
    CreateMultipartUploadInput in;
    in.key = key;
    return run_coro(io_, client_->create_multipart_upload(in));
  }
  // Called before a step that must send nothing, or whose requests are counted, so that entries of
  // the set-up do not blur the result.
  void clear_journal() { emu_->store().journal().clear(); }
};

class VersionedOperationsTest : public OperationsTest {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp, so the flag already holds when any
  // SetUp code runs.
  VersionedOperationsTest() { versioning_ = true; }
};

// A local file of known bytes, removed with the test.
class LocalFile {
 public:
  explicit LocalFile(const std::string& content) {
    // mkdtemp writes the chosen name over the six trailing X characters, so the pattern has to be
    // a writable array and not a pointer to a literal.
    char pattern[] = "/tmp/kiv-ops-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/data";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test opens it. Binary mode keeps the bytes as given.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~LocalFile() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

TEST_F(OperationsTest, CopyNamesItsSourceTwiceEncodedAndSignsIt) {
  ASSERT_TRUE(put("src dir/a b", "copied bytes"));
  clear_journal();
  CopyObjectInput in{.key = "dst",
                     .src_key = "src dir/a b",
                     .content_type = "text/x",
                     .metadata_directive = "REPLACE",
                     .meta = {{"k", "v"}}};
  auto copied = run_coro(io_, client_->copy_object(in));
  ASSERT_TRUE(copied) << copied.error().format_message();
  EXPECT_EQ(copied->request_info.status_code, 200);
  EXPECT_TRUE(copied->version_id.empty());
  const auto entry = last();
  EXPECT_EQ(entry.method, "POST");
  EXPECT_EQ(entry.target, "/e2e-bucket/dst?copyobject=");
  // The key is encoded first, a space becoming %20, and then the whole "/bucket/key" path once
  // more, which turns "/" into %2F and that %20 into %2520.
  EXPECT_EQ(header(entry, "x-kiv-copy-source"), "%2Fe2e-bucket%2Fsrc%2520dir%2Fa%2520b");
  // Only the presence of the signature is checked; its value is not pinned here.
  EXPECT_NE(header(entry, "x-kiv-copy-signature"), "<absent>");
  EXPECT_EQ(header(entry, "x-kiv-metadata-directive"), "REPLACE");
  EXPECT_EQ(header(entry, "x-kiv-forbid-overwrite"), "<absent>");
  EXPECT_EQ(get("dst"), "copied bytes");
  auto head = run_coro(io_, client_->head_object({.key = "dst"}));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->content_type, "text/x");
  EXPECT_EQ(head->meta, (StringMap{{"k", "v"}}));

  // A version names the source's version, encoded with the rest.
  in.src_version_id = "v1";
  in.forbid_overwrite = true;
  (void)run_coro(io_, client_->copy_object(in));
  // The version suffix goes through the outer encoding alone: "?" and "=" appear as %3F and %3D,
  // not as %253F and %253D. The copy's own result is dropped, because only the headers sent matter
  // here.
  EXPECT_EQ(header(last(), "x-kiv-copy-source"),
            "%2Fe2e-bucket%2Fsrc%2520dir%2Fa%2520b%3FversionId%3Dv1");
  EXPECT_EQ(header(last(), "x-kiv-forbid-overwrite"), "true");
}

// An endpoint given with trailing slashes is used without them: a doubled "/"
// before the bucket would reach the service as another path than the signed one.
TEST_F(OperationsTest, AnEndpointEndingInSlashesReachesTheSamePaths) {
  for (const std::string suffix : {"/", "//"}) {
    // The suffix has to be set before the client is made anew. The two rounds write to "slash1"
    // and "slash2", so neither can read what the other stored.
    endpoint_suffix_ = suffix;
    client_ = make_client(false);
    const std::string key = "slash" + std::to_string(suffix.size());
    auto put_answer = put(key, "behind " + suffix);
    ASSERT_TRUE(put_answer) << suffix << ": " << put_answer.error().format_message();
    EXPECT_EQ(last().target, "/e2e-bucket/" + key) << suffix;
    EXPECT_EQ(get(key), "behind " + suffix);
  }
}

TEST_F(OperationsTest, SetObjectMetaReplacesTheContentHeaders) {
  ASSERT_TRUE(put("m", "x"));
  clear_journal();
  // The three escaped bytes are the UTF-8 form of U+4E2D, which the disposition header must carry
  // as %E4%B8%AD while its spaces and punctuation stay as they are.
  SetObjectMetaInput in{.key = "m",
                        .content_disposition = "attachment; filename=\xE4\xB8\xAD.txt",
                        .content_type = "image/png",
                        .expires = *platform::time::parse_rfc3339("2030-01-01T00:00:00Z"),
                        .meta = {{"colour", "red"}},
                        .headers = {{"Cache-Control", "no-store"}}};
  in.cache_control = "max-age=1";
  auto set = run_coro(io_, client_->set_object_meta(in));
  ASSERT_TRUE(set) << set.error().format_message();
  EXPECT_EQ(set->request_info.status_code, 200);
  const auto entry = last();
  EXPECT_EQ(entry.method, "POST");
  EXPECT_EQ(entry.target, "/e2e-bucket/m?metadata=");
  EXPECT_EQ(header(entry, "content-disposition"), "attachment; filename=%E4%B8%AD.txt");
  EXPECT_EQ(header(entry, "expires"), "Tue, 01 Jan 2030 00:00:00 GMT");
  // The extra header wins over the cache_control field because both use exactly the name
  // "Cache-Control". With another case in the name the translated request would hold two entries.
  EXPECT_EQ(header(entry, "cache-control"), "no-store");
  // The change travels in headers only, and this POST without a body declares no length, not even
  // 0.
  EXPECT_EQ(header(entry, "content-length"), "<absent>");
  auto head = run_coro(io_, client_->head_object({.key = "m"}));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->content_type, "image/png");
  EXPECT_EQ(head->meta, (StringMap{{"colour", "red"}}));

  in.version_id = "v9";
  (void)run_coro(io_, client_->set_object_meta(in));
  // A version adds a second query parameter. In each target checked in these tests the parameters
  // stand in the byte order of their names.
  EXPECT_EQ(last().target, "/e2e-bucket/m?metadata=&versionId=v9");
}

// The encoded range runs from U+4E00 (E4 B8 80) to U+9FA5 (E9 BE A5), both included. U+9FA6, one
// further, passes unchanged, as do other non-ASCII characters and a sequence cut after two bytes,
// so the function neither fails on bad UTF-8 nor encodes it.
TEST(ContentDispositionTest, OnlyTheCommonHanRangeIsEncoded) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"attachment; filename=\xE4\xB8\xAD.txt", "attachment; filename=%E4%B8%AD.txt"},
      {"\xE4\xB8\x80|\xE9\xBE\xA5", "%E4%B8%80|%E9%BE%A5"},
      {"\xC3\xA9\xE9\xBE\xA6", "\xC3\xA9\xE9\xBE\xA6"},  // U+00E9 and U+9FA6 stay
      {"\"q\" \xE4\xB8", "\"q\" \xE4\xB8"},              // a cut sequence stays
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(object::encode_content_disposition(in), out) << in;
}

TEST_F(OperationsTest, TagsAreWrittenReadAndDeleted) {
  ASSERT_TRUE(put("t", "x"));
  clear_journal();
  // The quotes in the second value test the JSON escaping, and the extra Content-Type tests that
  // the request still goes out as application/json.
  PutObjectTaggingInput in{.key = "t",
                           .tag_set = {{{"team", "a"}, {"q", "say \"hi\""}}},
                           .headers = {{"Content-Type", "text/plain"}}};
  auto put_tags = run_coro(io_, client_->put_object_tagging(in));
  ASSERT_TRUE(put_tags) << put_tags.error().format_message();
  auto entry = last();
  EXPECT_EQ(entry.method, "PUT");
  EXPECT_EQ(entry.target, "/e2e-bucket/t?tagging=");
  EXPECT_EQ(header(entry, "content-type"), "application/json");
  const std::string document =
      R"({"tagSet":{"tags":[{"key":"team","value":"a"},{"key":"q","value":"say \"hi\""}]}})";
  // The journal entry is compared by length; the read further down, which must return the same tag
  // set, shows that the content arrived too.
  EXPECT_EQ(entry.body_length, document.size());
  EXPECT_EQ(header(entry, "content-length"), std::to_string(document.size()));

  auto tags = run_coro(io_, client_->get_object_tagging({.key = "t"}));
  ASSERT_TRUE(tags) << tags.error().format_message();
  EXPECT_EQ(tags->tag_set, in.tag_set);
  EXPECT_EQ(last().target, "/e2e-bucket/t?tagging=");

  // The delete with a version is checked only for its method and target. The one without a version
  // has to succeed, because the read after it relies on the tags being gone.
  auto deleted = run_coro(io_, client_->delete_object_tagging({.key = "t", .version_id = "v"}));
  EXPECT_EQ(last().method, "DELETE");
  EXPECT_EQ(last().target, "/e2e-bucket/t?tagging=&versionId=v");
  ASSERT_TRUE(run_coro(io_, client_->delete_object_tagging({.key = "t"})));
  auto none = run_coro(io_, client_->get_object_tagging({.key = "t"}));
  ASSERT_TRUE(none) << none.error().format_message();
  // An object without tags answers with an empty set and not with an error.
  EXPECT_TRUE(none->tag_set.tags.empty());

  // The document of the empty set is sent; a tag without key is refused.
  EXPECT_EQ(*object::tag_document({}), R"({"tagSet":{"tags":[]}})");
  // The empty document has 22 bytes and this tag adds 26, so 48 holds only while the JSON is
  // written without any spaces.
  EXPECT_EQ(object::tag_document({{{"team", "a"}}})->size(), 48u);
  clear_journal();
  // The first tag is valid and the second is not: one bad tag refuses the whole set, before any
  // request is sent.
  PutObjectTaggingInput keyless{.key = "t", .tag_set = {{{"a", "1"}, {"", "2"}}}};
  auto refused = run_coro(io_, client_->put_object_tagging(keyless));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().format_message(), "message: object tag key cannot be empty");
  EXPECT_TRUE(journal().empty());
}

// A missing or null tagSet reads as no tags, and capitalised member names are accepted as well. A
// tag that has a key but no value fails the whole answer.
TEST_F(OperationsTest, TagAnswersThatAreNotATagDocumentFail) {
  ASSERT_TRUE(put("t", "x"));
  const std::pair<std::string, bool> bodies[] = {
      {"{}", true},
      {R"({"tagSet":null})", true},
      {R"({"TagSet":{"Tags":[{"Key":"a","Value":"b"}]}})", true},
      {R"({"tagSet":{"tags":[{"key":"a"}]}})", false},
  };
  for (const auto& [body, ok] : bodies) {
    // Drops the rule of the previous row, so that each read is answered with the body of its own
    // row.
    emu_->store().faults().clear();
    fault({.operation = "GetObjectTagging", .status = 200, .body = body});
    auto tags = run_coro(io_, client_->get_object_tagging({.key = "t"}));
    EXPECT_EQ(tags.has_value(), ok) << body;
    if (!tags) {
      EXPECT_EQ(tags.error().client()->message, "parse json error") << body;
    }
  }
}

// The bucket comes from the input and is the whole path, with no key after it. Everything expected
// in the record has to come from headers, as an answer to HEAD has no body.
TEST_F(OperationsTest, HeadBucketNamesItsOwnBucket) {
  auto head =
      run_coro(io_, client_->head_bucket({.bucket = kBucket, .headers = {{"x-extra", "1"}}}));
  ASSERT_TRUE(head) << head.error().format_message();
  EXPECT_EQ(head->name, kBucket);
  EXPECT_EQ(head->storage_class, "STANDARD");
  EXPECT_EQ(head->region, "cn-local-1");
  EXPECT_EQ(head->az_redundancy, "single-az");
  EXPECT_EQ(head->project_name, "default");
  EXPECT_EQ(head->bucket_type, "normal");
  EXPECT_EQ(head->location, "/e2e-bucket");
  EXPECT_EQ(last().method, "HEAD");
  EXPECT_EQ(last().target, "/e2e-bucket");
  EXPECT_EQ(header(last(), "x-extra"), "1");

  auto missing = run_coro(io_, client_->head_bucket({.bucket = "no-such-bucket"}));
  ASSERT_FALSE(missing);
  // An unknown bucket is asked for on the wire and comes back as a server error with its status,
  // unlike the name below.
  EXPECT_EQ(missing.error().server()->status_code, 404);

  clear_journal();
  // The two-character name is refused by the client itself, which the empty journal proves.
  auto bad = run_coro(io_, client_->head_bucket({.bucket = "ab"}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(journal().empty());
}

// Two puts and a delete of one key leave two object versions and one delete marker. The marker is
// the newest of the three and so the latest.
TEST_F(VersionedOperationsTest, VersionListingHoldsVersionsAndDeleteMarkers) {
  ASSERT_TRUE(put("v/a", "1"));
  ASSERT_TRUE(put("v/a", "22"));
  ASSERT_TRUE(run_coro(io_, client_->delete_object({.key = "v/a"})));
  clear_journal();
  auto listed = run_coro(io_, client_->list_object_versions({.prefix = "v/", .max_keys = 10}));
  ASSERT_TRUE(listed) << listed.error().format_message();
  // In the query the slash of the prefix is encoded as %2F, whereas the slashes of a key in a path
  // stay as they are.
  EXPECT_EQ(last().target, "/e2e-bucket?max-keys=10&prefix=v%2F&versions=");
  ASSERT_EQ(listed->objects.size(), 2u);
  EXPECT_EQ(listed->objects[0].key, "v/a");
  EXPECT_NE(listed->objects[0].version_id, listed->objects[1].version_id);
  ASSERT_EQ(listed->delete_markers.size(), 1u);
  EXPECT_TRUE(listed->delete_markers[0].is_latest);
  EXPECT_EQ(listed->request_info.status_code, 200);
}

TEST_F(OperationsTest, PutFromAStreamIsSentOnceAndNeverAgain) {
  PutObjectInput in;
  in.key = "stream";
  in.set_content(
      platform::http::buffers_body({Bytes::from_string("abc"), Bytes::from_string("de")}));
  in.content_length = 5;
  auto put_once = run_coro(io_, client_->put_object(in));
  ASSERT_TRUE(put_once) << put_once.error().format_message();
  // The checksum runs across both buffers of the stream, as if "abcde" had been a single piece.
  EXPECT_EQ(put_once->hash_crc64ecma, platform::crc::crc64(std::string_view("abcde")));
  EXPECT_EQ(last().target, "/e2e-bucket/stream");
  EXPECT_EQ(last().body_length, 5u);
  EXPECT_EQ(get("stream"), "abcde");
  // The input's stream was taken: the same input has no body any more, and
  // a length without a body never leaves the client.
  const auto sent_before = journal().size();
  // The length of 5 is still set on the input while its stream is gone, so this call fails locally
  // and the journal keeps its size.
  auto again = run_coro(io_, client_->put_object(in));
  ASSERT_FALSE(again);
  EXPECT_EQ(journal().size(), sent_before);

  // Without a length the stream goes out as it comes.
  PutObjectInput unsized;
  unsized.key = "unsized";
  unsized.set_content(
      platform::http::buffers_body({Bytes::from_string("12"), Bytes::from_string("345")}));
  auto sent = run_coro(io_, client_->put_object(unsized));
  ASSERT_TRUE(sent) << sent.error().format_message();
  EXPECT_EQ(get("unsized"), "12345");

  // A stream cannot be sent twice: a 500 ends the put at once.
  clear_journal();
  PutObjectInput failing;
  failing.key = "stream";
  failing.set_content(platform::http::buffers_body({Bytes::from_string("xyz")}));
  fault({.operation = "PutObject", .times = 0, .status = 500});
  EXPECT_FALSE(run_coro(io_, client_->put_object(failing)));
  // The single entry is the first attempt, so no second request followed the 500.
  EXPECT_EQ(journal().size(), 1u);
  EXPECT_TRUE(waits_.empty());
}

// A declared length shorter than the buffer cuts it: 5 of the 9 bytes are sent and stored. A
// longer one fails once the body runs out, with 12 expected and 9 delivered.
TEST_F(OperationsTest, DeclaredLengthsCutOrFailTheBody) {
  PutObjectFromBufferInput in;
  in.key = "len";
  in.content = std::vector<std::uint8_t>(9, 'z');
  in.content_length = 5;
  ASSERT_TRUE(run_coro(io_, client_->put_object_from_buffer(in)));
  EXPECT_EQ(get("len"), "zzzzz");
  clear_journal();
  in.content_length = 12;
  auto short_body = run_coro(io_, client_->put_object_from_buffer(in));
  ASSERT_FALSE(short_body);
  EXPECT_NE(short_body.error().format_message().find("premature end, expected 12, actual 9"),
            std::string::npos)
      << short_body.error().format_message();
}

// Bytes that tell their place, so that a chunk out of order or skipped shows.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  // The period of 251 does not divide the chunk size: 8192 is 32 * 251 + 160, so neighbouring 8
  // KiB chunks start at different values and swapping them changes the content.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// Byte for byte the file, read by blocking reads or through the asynchronous
// reader, over several 8 KiB chunks and a short last one.
TEST_F(OperationsTest, FilesArePutAppendedAndSentAsPartsByteForByte) {
  // 100,003 bytes are twelve full chunks of 8192 and a last one of 1699.
  const std::string content = patterned(100'003);
  LocalFile file(content);
  for (const bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking reads" : "asynchronous reader");
    // Selects how this pass reads files. The suffix gives each pass its own keys, which matters
    // most for the append, since it starts again at offset 0.
    use_runtime(blocking);
    const std::string suffix = blocking ? "-blocking" : "-async";
    PutObjectFromFileInput put_in;
    put_in.key = "file" + suffix;
    put_in.file_path = file.path();
    auto put_file = run_coro(io_, client_->put_object_from_file(put_in));
    ASSERT_TRUE(put_file) << put_file.error().format_message();
    EXPECT_EQ(put_file->hash_crc64ecma, platform::crc::crc64(content));
    EXPECT_EQ(header(last(), "content-length"), "100003");
    EXPECT_EQ(get(put_in.key), content);

    AppendObjectFromFileInput append_in;
    append_in.key = "appended" + suffix;
    append_in.file_path = file.path();
    auto first = run_coro(io_, client_->append_object_from_file(append_in));
    ASSERT_TRUE(first) << first.error().format_message();
    // The second append continues from the first answer. Its offset is the length so far, and the
    // earlier CRC-64 lets the client carry on the digest, because the answer's checksum covers the
    // whole object and not just the bytes of this request.
    append_in.offset = first->next_append_offset;
    append_in.pre_hash_crc64 = first->hash_crc64ecma;
    auto second = run_coro(io_, client_->append_object_from_file(append_in));
    ASSERT_TRUE(second) << second.error().format_message();
    EXPECT_EQ(second->next_append_offset, 200'006);
    EXPECT_EQ(second->hash_crc64ecma, platform::crc::crc64(content + content));
    // The offset sent is the length of the first append, 100003; the answer then moves it on to
    // 200006.
    EXPECT_EQ(last().target, "/e2e-bucket/" + append_in.key + "?append=&offset=100003");
    EXPECT_EQ(get(append_in.key), content + content);

    // Two parts from one file: one of a given length from an odd offset, the
    // rest to the end of the file.
    auto created = start_upload("mp" + suffix);
    ASSERT_TRUE(created) << created.error().format_message();
    // This part covers bytes 3 to 50,002, so the second one starts at 50,003. Neither offset falls
    // on a chunk boundary.
    UploadPartFromFileInput first_part{.key = "mp" + suffix,
                                       .upload_id = created->upload_id,
                                       .part_number = 1,
                                       .file_path = file.path(),
                                       .offset = 3,
                                       .part_size = 50'000};
    auto p1 = run_coro(io_, client_->upload_part_from_file(first_part));
    ASSERT_TRUE(p1) << p1.error().format_message();
    EXPECT_EQ(last().body_length, 50'000u);
    UploadPartFromFileInput rest = first_part;
    rest.part_number = 2;
    rest.offset = 50'003;
    // A size of -1 stands for the rest of the file: 100,003 - 50,003 = 50,000 bytes, which is also
    // the length declared on the wire.
    rest.part_size = -1;
    auto p2 = run_coro(io_, client_->upload_part_from_file(rest));
    ASSERT_TRUE(p2) << p2.error().format_message();
    EXPECT_EQ(header(last(), "content-length"), "50000");
    CompleteMultipartUploadInput complete{.key = "mp" + suffix,
                                          .upload_id = created->upload_id,
                                          .parts = {{p1->etag, 1}, {p2->etag, 2}}};
    ASSERT_TRUE(run_coro(io_, client_->complete_multipart_upload(complete)));
    // The first three bytes of the file belong to neither part, hence the substr(3).
    EXPECT_EQ(get(complete.key), content.substr(3));

    // A file that cannot be opened fails before anything is sent.
    clear_journal();
    waits_.clear();
    put_in.file_path = file.path() + ".missing";
    auto missing = run_coro(io_, client_->put_object_from_file(put_in));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().client()->message, "open file error");
    EXPECT_TRUE(journal().empty());

    // Every from-file operation opens its file as the client's switch says:
    // with the pool of the client's runtime gone, the blocking open fails as a
    // pool job that could not run, the asynchronous reader's as an open.
    platform::async::Runtime stopped{platform::async::RuntimeOptions{.worker_threads = 1}};
    // The runtime is declared before the client that uses it, so it is destroyed after that
    // client. It is shut down before any operation begins, which makes the open the first step
    // that can fail.
    stopped.shutdown();
    const auto on_stopped = make_client(false, {}, &stopped);
    // Points back at the existing file, so that the failure below comes from the stopped pool and
    // not from a missing path.
    put_in.file_path = file.path();
    const std::string refused =
        blocking ? "message: open file task join error, cause: the runtime is shut down"
                 : "message: open file error, cause: background task failed";
    // A success turns into a text that cannot equal the refusal, so an operation that wrongly goes
    // through fails the comparison instead of reading an error that is not there.
    const auto error_of = [](const auto& result) {
      return result ? std::string("<succeeded>") : result.error().format_message();
    };
    EXPECT_EQ(error_of(run_coro(io_, on_stopped->put_object_from_file(put_in))), refused);
    EXPECT_EQ(error_of(run_coro(io_, on_stopped->append_object_from_file(append_in))), refused);
    EXPECT_EQ(error_of(run_coro(io_, on_stopped->upload_part_from_file(first_part))), refused);
    EXPECT_TRUE(journal().empty());
  }
}

// The body stops where the file does, short of the part's declared length.
// (The emulator journals such a cut request whenever it notices the cut, so
// this test reads no journal.)
TEST_F(OperationsTest, APartLongerThanTheFileFailsWhileItIsSent) {
  LocalFile file(patterned(100'003));
  for (const bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking reads" : "asynchronous reader");
    use_runtime(blocking);
    const std::string key = blocking ? "short-blocking" : "short-async";
    auto created = start_upload(key);
    ASSERT_TRUE(created) << created.error().format_message();
    // From offset 50,003 the file has 50,000 bytes left, 10,000 fewer than the part declares. The
    // shortfall shows only when the reader reaches the end, which is why the message gives both
    // numbers.
    UploadPartFromFileInput part{.key = key,
                                 .upload_id = created->upload_id,
                                 .file_path = file.path(),
                                 .offset = 50'003,
                                 .part_size = 60'000};
    auto short_part = run_coro(io_, client_->upload_part_from_file(part));
    ASSERT_FALSE(short_part);
    EXPECT_NE(
        short_part.error().format_message().find("premature end, expected 60000, actual 50000"),
        std::string::npos)
        << short_part.error().format_message();
  }
}

// Walks one upload through its whole life: create, a part from each kind of source, list, complete
// and read back. A second upload is then aborted. The order matters, as each step uses the id or
// the etags returned by an earlier one.
TEST_F(OperationsTest, MultipartUploadFromBufferFileAndCopy) {
  use_runtime(true);
  const std::string part1(5 * 1024 * 1024, '1');
  const std::string part2 = "second part from a file";
  ASSERT_TRUE(put("source", "0123456789"));
  // The part is wrapped in "xx" and "yy", so an offset or size that is off by one would bring a
  // foreign letter into the final object.
  LocalFile file("xx" + part2 + "yy");
  clear_journal();

  CreateMultipartUploadInput create;
  create.key = "mp";
  create.content_type = "text/plain";
  auto created = run_coro(io_, client_->create_multipart_upload(create));
  ASSERT_TRUE(created) << created.error().format_message();
  ASSERT_FALSE(created->upload_id.empty());
  EXPECT_EQ(last().target, "/e2e-bucket/mp?uploads=");
  EXPECT_EQ(header(last(), "content-length"), "<absent>");
  const std::string id = created->upload_id;

  UploadPartFromBufferInput from_buffer{.key = "mp", .upload_id = id, .part_number = 1};
  // The two chunks are uneven, 100 bytes and the rest, yet they form one part whose Content-Length
  // is their sum, 5,242,880.
  from_buffer.chunks = std::vector<Bytes>{Bytes::from_string(part1.substr(0, 100)),
                                          Bytes::from_string(part1.substr(100))};
  auto p1 = run_coro(io_, client_->upload_part_from_buffer(from_buffer));
  ASSERT_TRUE(p1) << p1.error().format_message();
  EXPECT_EQ(p1->part_number, 1);
  EXPECT_FALSE(p1->etag.empty());
  EXPECT_EQ(last().target, "/e2e-bucket/mp?partNumber=1&uploadID=" + id);
  EXPECT_EQ(header(last(), "content-length"), std::to_string(part1.size()));

  UploadPartFromFileInput from_file{.key = "mp",
                                    .upload_id = id,
                                    .part_number = 2,
                                    .file_path = file.path(),
                                    .offset = 2,
                                    .part_size = static_cast<std::int64_t>(part2.size())};
  auto p2 = run_coro(io_, client_->upload_part_from_file(from_file));
  ASSERT_TRUE(p2) << p2.error().format_message();
  EXPECT_EQ(last().body_length, part2.size());

  // Three bytes from offset 2 of "0123456789" are "234", the tail expected in the finished object.
  UploadPartCopyInput copy{.key = "mp",
                           .upload_id = id,
                           .src_key = "source",
                           .part_number = 3,
                           .start_offset = 2,
                           .part_size = 3};
  auto p3 = run_coro(io_, client_->upload_part_copy(copy));
  ASSERT_TRUE(p3) << p3.error().format_message();
  EXPECT_EQ(p3->part_number, 3);
  EXPECT_EQ(last().target, "/e2e-bucket/mp?partNumber=3&partSize=3&startOffset=2&uploadID=" + id);
  EXPECT_EQ(header(last(), "x-kiv-copy-source"), "%2Fe2e-bucket%2Fsource");
  // The copy request has no body: it names the source and its range, and the data does not pass
  // through the client.
  EXPECT_EQ(last().body_length, 0u);

  auto uploads = run_coro(io_, client_->list_multipart_uploads({.prefix = "m"}));
  ASSERT_TRUE(uploads) << uploads.error().format_message();
  EXPECT_EQ(last().target, "/e2e-bucket?prefix=m&uploads=");
  ASSERT_EQ(uploads->upload.size(), 1u);
  EXPECT_EQ(uploads->upload[0].upload_id, id);
  // Of these two fields only initiated_time is filled from this answer; initiated stays without a
  // value.
  EXPECT_TRUE(uploads->upload[0].initiated_time.has_value());
  EXPECT_FALSE(uploads->upload[0].initiated.has_value());

  CompleteMultipartUploadInput complete{
      .key = "mp", .upload_id = id, .parts = {{p1->etag, 1}, {p2->etag, 2}, {p3->etag, 3}}};
  auto done = run_coro(io_, client_->complete_multipart_upload(complete));
  ASSERT_TRUE(done) << done.error().format_message();
  EXPECT_EQ(last().method, "POST");
  EXPECT_EQ(last().target, "/e2e-bucket/mp?uploadID=" + id);
  // Completing sends the list text that PartListTest pins further down, so comparing its length is
  // enough here.
  EXPECT_EQ(last().body_length, object::part_list_body(complete.parts).size());
  EXPECT_EQ(get("mp"), part1 + part2 + "234");

  // The first upload ended with its completion, so the abort needs a new one under the same key.
  auto second = run_coro(io_, client_->create_multipart_upload(create));
  ASSERT_TRUE(second);
  auto aborted =
      run_coro(io_, client_->abort_multipart_upload({.key = "mp", .upload_id = second->upload_id}));
  ASSERT_TRUE(aborted) << aborted.error().format_message();
  EXPECT_EQ(last().method, "DELETE");
  EXPECT_EQ(last().target, "/e2e-bucket/mp?uploadID=" + second->upload_id);
  auto none = run_coro(io_, client_->list_multipart_uploads({}));
  ASSERT_TRUE(none);
  // The empty listing covers both uploads: neither a completed nor an aborted one is listed any
  // more.
  EXPECT_TRUE(none->upload.empty());
}

// Put, part upload, append and whole GET compare the answer's CRC-64 with the
// bytes that went through the client.
TEST_F(OperationsTest, CrcOfEveryTransferIsComparedWhenTheAnswerHasOne) {
  ASSERT_TRUE(put("whole", "stored"));
  const auto upload = start_upload("parts");
  ASSERT_TRUE(upload);
  const std::string data = "payload";
  const std::uint64_t data_crc = platform::crc::crc64(data);
  const auto bytes = [&] { return std::vector<std::uint8_t>(data.begin(), data.end()); };
  struct Transfer {
    const char* operation;  // the emulator's name
    std::function<KivResult<void>()> run;
    std::uint64_t client_crc;
  };
  // The operations return different output types. This keeps only success or error, so that all of
  // them fit one function type in the table.
  const auto void_of = [](auto result) -> KivResult<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Transfer transfers[] = {
      {"PutObject", [&] { return void_of(put("crc", data)); }, data_crc},
      {"UploadPart",
       [&] {
         UploadPartFromBufferInput in{.key = "parts", .upload_id = upload->upload_id};
         in.content = bytes();
         return void_of(run_coro(io_, client_->upload_part_from_buffer(in)));
       },
       data_crc},
      {"AppendObject",
       [&] {
         AppendObjectFromBufferInput in;
         // Each run appends at the default offset 0 and therefore needs a key without data. The
         // journal is not cleared in this test and grows with each request, so its size gives a
         // new name every time.
         in.key = "ap-" + std::to_string(journal().size());
         in.content = bytes();
         return void_of(run_coro(io_, client_->append_object_from_buffer(in)));
       },
       data_crc},
      {"GetObject",
       [&] {
         auto got = run_coro(io_, client_->get_object({.key = "whole"}));
         if (!got) return KivResult<void>(std::unexpected(got.error()));
         // The body has to be read to its end within the run, because the checksum of a download
         // is known only after the last byte. A mismatch then surfaces as an error of the stream.
         return void_of(run_coro(io_, drain(std::move(got->content))));
       },
       platform::crc::crc64(std::string_view("stored"))},
  };
  for (const auto& t : transfers) {
    SCOPED_TRACE(t.operation);
    emu_->store().faults().clear();
    // A wrong checksum in the answer must fail the transfer, although the transfer itself went
    // through.
    fault({.operation = t.operation, .action = emulator::FaultAction::WrongChecksum});
    auto wrong = t.run();
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().format_message().find("expect crc64 "), std::string::npos)
        << wrong.error().format_message();

    emu_->store().faults().clear();
    // Without a checksum in the answer there is nothing to compare, and the same transfer passes.
    fault({.operation = t.operation, .action = emulator::FaultAction::MissingChecksum});
    auto missing = t.run();
    EXPECT_TRUE(missing) << missing.error().format_message();
  }
  // A range, in any spelling, is not compared with the whole object's CRC-64.
  emu_->store().faults().clear();
  fault({.operation = "GetObject", .times = 0, .action = emulator::FaultAction::WrongChecksum});
  // Both spellings have to switch the comparison off, since header names ignore case. "bytes=0-2"
  // includes both ends and yields "sto", and with the wrong checksum in force a comparison would
  // fail the read.
  for (const char* name : {"Range", "range"}) {
    auto ranged =
        run_coro(io_, client_->get_object({.key = "whole", .headers = {{name, "bytes=0-2"}}}));
    ASSERT_TRUE(ranged) << ranged.error().format_message();
    auto body = run_coro(io_, drain(std::move(ranged->content)));
    EXPECT_EQ(body.value_or("<failed>"), "sto") << name;
  }
  // A value that is not ASCII reads as 0 and is still compared.
  for (const auto& t : transfers) {
    SCOPED_TRACE(t.operation);
    emu_->store().faults().clear();
    // The two bytes after "12" are not visible ASCII, so the header reads as empty and its number
    // as 0. It is present all the same, so it is compared, unlike a missing one. The body "stored"
    // gives the GET the very bytes its expected client CRC was taken from.
    fault({.operation = t.operation,
           .status = 200,
           .headers = {{"x-kiv-hash-crc64ecma", "12\xC3\xA9"}},
           .body = "stored"});
    auto unreadable = t.run();
    ASSERT_FALSE(unreadable);
    EXPECT_NE(unreadable.error().format_message().find(
                  fmt::format("expect crc64 0, actual crc64 {}", t.client_crc)),
              std::string::npos)
        << unreadable.error().format_message();
  }
}

// A CRC-64 the caller hands with a buffer put or part upload is what the
// answer is compared with: a wrong one fails although the bytes arrived
// intact, the right one passes, on a resent attempt too.
TEST_F(OperationsTest, AHandedCrc64StandsForTheDigestOfTheBody) {
  const auto upload = start_upload("parts");
  ASSERT_TRUE(upload);
  const std::string data = "handed over";
  const std::uint64_t actual = platform::crc::crc64(data);
  // The body comes in two chunks, while the CRC-64 handed over covers the joined text "handed
  // over".
  const auto chunks = [&] {
    return std::vector<Bytes>{Bytes::from_string("handed"), Bytes::from_string(" over")};
  };
  const auto void_of = [](auto result) -> KivResult<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  struct Transfer {
    const char* operation;  // the emulator's name
    std::function<KivResult<void>(std::uint64_t)> run;
  };
  const Transfer transfers[] = {
      {"PutObject",
       [&](std::uint64_t handed) {
         PutObjectFromBufferInput in;
         in.key = "handed";
         in.chunks = chunks();
         in.content_crc64 = handed;
         return void_of(run_coro(io_, client_->put_object_from_buffer(in)));
       }},
      {"UploadPart",
       [&](std::uint64_t handed) {
         UploadPartFromBufferInput in{.key = "parts", .upload_id = upload->upload_id};
         in.chunks = chunks();
         in.content_crc64 = handed;
         return void_of(run_coro(io_, client_->upload_part_from_buffer(in)));
       }},
  };
  for (const auto& t : transfers) {
    SCOPED_TRACE(t.operation);
    emu_->store().faults().clear();
    auto right = t.run(actual);
    EXPECT_TRUE(right) << right.error().format_message();
    auto wrong = t.run(actual + 1);
    ASSERT_FALSE(wrong);
    // "expect" is the checksum in the answer and "actual" the client's side, here the handed
    // value. One more than the true digest is enough to fail.
    EXPECT_NE(wrong.error().format_message().find(
                  fmt::format("expect crc64 {}, actual crc64 {}", actual, actual + 1)),
              std::string::npos)
        << wrong.error().format_message();
    // The first attempt gets a 500 and the second goes through, so the handed value must still be
    // there when the request is sent again.
    fault({.operation = t.operation, .status = 500});
    auto resent = t.run(actual);
    EXPECT_TRUE(resent) << resent.error().format_message();
  }
  EXPECT_EQ(get("handed"), data);
}

// Header names differing only in case are the same header, and spaces around a value do not count.
// So "1" and " 2" conflict, while "7" and "7 " agree and pass.
TEST_F(OperationsTest, TwoDifferentCrc32cValuesFailTheAnswer) {
  const std::pair<platform::http::Headers, bool> answers[] = {
      {{{"x-kiv-hash-crc32c", "1"}, {"X-Kiv-Hash-Crc32c", " 2"}}, false},
      {{{"x-kiv-hash-crc32c", "7"}, {"X-Kiv-Hash-Crc32c", "7 "}}, true},
      {{{"x-kiv-hash-crc32c", "7"}}, true},
  };
  for (const auto& [headers, ok] : answers) {
    emu_->store().faults().clear();
    fault({.operation = "PutObject", .status = 200, .headers = headers});
    auto answer = put("c", "x");
    EXPECT_EQ(answer.has_value(), ok) << headers.size();
    if (!answer) {
      EXPECT_EQ(answer.error().format_message(),
                "message: conflicting values for CRC32C header x-kiv-hash-crc32c");
    }
  }
}

// The multipart steps that change the upload are never resent after the
// request may have reached the service; a 503 still is, and so is a part.
TEST_F(OperationsTest, MultipartChangesAreNotResentAfterAReset) {
  const auto upload = start_upload("mp");
  ASSERT_TRUE(upload);
  const std::string id = upload->upload_id;
  const auto void_of = [](auto result) -> KivResult<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  struct Case {
    std::function<KivResult<void>()> run;
    // The rule is the failure the emulator plays, and its operation name also selects which
    // journal entries are counted. attempts is the number of requests expected, the first one
    // included.
    emulator::FaultRule rule;
    std::size_t attempts;
  };
  auto create = [&] {
    CreateMultipartUploadInput in;
    in.key = "mp";
    return void_of(run_coro(io_, client_->create_multipart_upload(in)));
  };
  auto part = [&] {
    UploadPartFromBufferInput in{.key = "mp", .upload_id = id};
    in.content = std::vector<std::uint8_t>{'p'};
    return void_of(run_coro(io_, client_->upload_part_from_buffer(in)));
  };
  auto complete = [&] {
    return void_of(run_coro(io_, client_->complete_multipart_upload(
                                     {.key = "mp", .upload_id = id, .parts = {{"e", 1}}})));
  };
  auto abort = [&] {
    return void_of(run_coro(io_, client_->abort_multipart_upload({.key = "mp", .upload_id = id})));
  };
  auto list = [&] { return void_of(run_coro(io_, client_->list_multipart_uploads({}))); };
  using emulator::FaultAction;
  // A reset or a 408 leaves open whether the service acted, so create, complete and abort stop
  // after one attempt. An answered 503 or 500 is retried even for them. The listing changes
  // nothing and is sent again after a reset, and a part from a buffer after a 408.
  const Case cases[] = {
      {create,
       {.operation = "CreateMultipartUpload",
        .action = FaultAction::ResetAfterBytes,
        .after_bytes = 3},
       1},
      {create, {.operation = "CreateMultipartUpload", .status = 503}, 2},
      {complete, {.operation = "CompleteMultipartUpload", .status = 408}, 1},
      {complete, {.operation = "CompleteMultipartUpload", .status = 500}, 2},
      {abort, {.operation = "AbortMultipartUpload", .status = 408}, 1},
      {list,
       {.operation = "ListMultipartUploads",
        .action = FaultAction::ResetAfterBytes,
        .after_bytes = 3},
       2},
      {part, {.operation = "UploadPart", .status = 408}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.rule.operation, c.rule.status));
    emu_->store().faults().clear();
    clear_journal();
    fault(c.rule);
    (void)c.run();
    std::size_t attempts = 0;
    // Each comparison adds 0 or 1. The result of the run is dropped because only the number of
    // attempts counts: the completion, for one, names a part that was never uploaded.
    for (const auto& e : journal()) attempts += e.operation == c.rule.operation;
    EXPECT_EQ(attempts, c.attempts);
  }
}

TEST_F(OperationsTest, PartFromAStreamIsSentOnce) {
  const auto upload = start_upload("sp");
  ASSERT_TRUE(upload);
  // The key and the upload id are given at creation; part number, length and stream are set
  // afterwards.
  auto in = UploadPartInput::create("sp", upload->upload_id);
  in.part_number = 4;
  in.content_length = 6;
  in.set_body(platform::http::buffers_body({Bytes::from_string("stream")}));
  auto part = run_coro(io_, client_->upload_part(in));
  ASSERT_TRUE(part) << part.error().format_message();
  EXPECT_EQ(part->part_number, 4);
  EXPECT_FALSE(part->etag.empty());
  EXPECT_EQ(last().method, "PUT");
  EXPECT_EQ(last().target, "/e2e-bucket/sp?partNumber=4&uploadID=" + upload->upload_id);
  EXPECT_EQ(last().body_length, 6u);

  clear_journal();
  fault({.operation = "UploadPart", .times = 0, .status = 500});
  // The first upload took the stream, so the input needs a new one. Without it the call would fail
  // for lack of a body and say nothing about the 500.
  in.set_body(platform::http::buffers_body({Bytes::from_string("stream")}));
  EXPECT_FALSE(run_coro(io_, client_->upload_part(in)));
  // One entry means the part was not sent again, in contrast to the part from a buffer in the test
  // above, which can be rebuilt for a second attempt.
  EXPECT_EQ(journal().size(), 1u);
}

// Entries are "number:etag" joined by commas. The order is the caller's and is not sorted, an
// empty etag drops the colon too, and etags are copied without escaping. Part numbers are not
// checked here, so -1 is written as it is.
TEST(PartListTest, EntriesInListOrder) {
  const std::pair<std::vector<CompletedPart>, std::string> cases[] = {
      {{{"e1", 1}, {"e2", 2}}, "1:e1,2:e2"},
      {{{"", 3}, {"a", 1}}, "3,1:a"},
      {{{"x", -1}}, "-1:x"},
      {{{"\"q:,\"", 4}}, "4:\"q:,\""},
  };
  for (const auto& [parts, body] : cases) EXPECT_EQ(object::part_list_body(parts), body);
}

TEST_F(OperationsTest, MultipartInputErrorsFailBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<KivResult<void>()> run;
    std::string message;
  };
  // Runs the operation and keeps only its success or error, so that operations with different
  // outputs share one table.
  auto check = [this](auto awaitable) -> KivResult<void> {
    auto r = run_coro(io_, std::move(awaitable));
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Breaks two rules at once, an empty upload id and a negative part number. The expected message
  // therefore pins which of them is checked first.
  const UploadPartFromBufferInput no_id{.key = "k", .part_number = -1};
  const UploadPartFromBufferInput negative{.key = "k", .upload_id = "u", .part_number = -1};
  // Names no file either, so the message about the offset shows that it is checked before the file
  // is opened.
  const UploadPartFromFileInput bad_offset{.key = "k", .upload_id = "u", .offset = -1};
  const UploadPartCopyInput copy_no_id{.key = "k", .src_key = "s"};
  // Also lacks an upload id: the empty part list has to be reported ahead of it.
  const CompleteMultipartUploadInput no_parts{.key = "k"};
  const CompleteMultipartUploadInput complete_no_id{.key = "k", .parts = {{"e", 1}}};
  const AbortMultipartUploadInput abort_no_id{.key = "k"};
  const CreateMultipartUploadInput no_key{};
  const Case cases[] = {
      {"empty upload id before part number",
       [&] { return check(client_->upload_part_from_buffer(no_id)); }, "empty upload id"},
      {"negative part number", [&] { return check(client_->upload_part_from_buffer(negative)); },
       "invalid part number"},
      {"negative file offset", [&] { return check(client_->upload_part_from_file(bad_offset)); },
       "invalid offset for upload part"},
      {"part copy without upload", [&] { return check(client_->upload_part_copy(copy_no_id)); },
       "empty upload id"},
      {"complete without parts",
       [&] { return check(client_->complete_multipart_upload(no_parts)); },
       "empty parts for complete multipart upload"},
      {"complete without upload",
       [&] { return check(client_->complete_multipart_upload(complete_no_id)); },
       "empty upload id"},
      {"abort without upload", [&] { return check(client_->abort_multipart_upload(abort_no_id)); },
       "empty upload id"},
      {"create without key", [&] { return check(client_->create_multipart_upload(no_key)); },
       "invalid object name"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().client()->message, c.message) << c.name;
  }
  // Checked once after all rows, so it holds for every one of them: none of these inputs led to a
  // request.
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(waits_.empty());
}

}  // namespace
}  // namespace kiv_sdk
