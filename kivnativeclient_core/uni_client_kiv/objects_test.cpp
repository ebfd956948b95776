/*
 * Runs the adapter's object methods against an emulated service and checks both the results and
 * the requests that were sent. The fixture supplies the adapter, a flat and an hns bucket, and
 * run(), which drives a coroutine to its result. Tests usually store an object, make one call, and
 * then look at the result, at last_header() or at the request journal. Setup requests are
 * journalled too, so a test that counts requests clears the journal first. Faults from add_fault
 * make the emulator answer wrongly on purpose, and a parameterised suite maps single write options
 * to the headers they produce.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/uni_client_kiv/test_fixture.h"
#include "platform/crc/crc64.h"

namespace kivnativeclient_core {
namespace {

namespace fs = std::filesystem;
using platform::bytes::Bytes;
using test_support::message_of;

class AdapterObjects : public test_support::AdapterFixture {};

// Builds one Bytes per literal and keeps the boundaries: {"a", "bc"} gives two chunks, not one of
// three bytes. This lets a test show that several chunks are joined correctly.
std::vector<Bytes> chunks_of(std::initializer_list<std::string_view> parts) {
  std::vector<Bytes> out;
  for (auto part : parts) out.push_back(Bytes::copy_of(part));
  return out;
}

// Covers three sources of failure: a real 404, an injected 503 and a refusal by the client itself.
// The first two must arrive as server errors with their status.
TEST_F(AdapterObjects, ServiceErrorsComeBackUnchanged) {
  auto head = run(adapter_->head_object(flat(), "missing", std::nullopt, std::nullopt));
  ASSERT_FALSE(head);
  ASSERT_TRUE(head.error().is_server());
  EXPECT_EQ(head.error().server()->status_code, 404);

  // The fault names GetObject, so the key "any" need not exist: the expected answer is the
  // injected 503, not a 404.
  add_fault("op=GetObject,nth=1,action=status,status=503");
  auto get = run(adapter_->get_object(flat(), "any", std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt));
  ASSERT_FALSE(get);
  const auto* server = get.error().server();
  // This has to be an ASSERT, since the lines below dereference the pointer.
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->status_code, 503);
  EXPECT_EQ(server->code, "InternalError");
  EXPECT_FALSE(server->request_id.empty());
  // The id in the error must be the one from the response header, so that a failure can be matched
  // with the service's own records.
  EXPECT_EQ(server->request_id, server->header.at("x-kiv-request-id"));

  // Client-side refusals made before any request.
  clear_journal();
  auto empty_key = run(adapter_->head_object(flat(), "", std::nullopt, std::nullopt));
  ASSERT_FALSE(empty_key);
  EXPECT_EQ(message_of(empty_key.error()), "invalid object name");
  EXPECT_EQ(journal_size(), 0u);
}

// The ec value is a field of its own beside status and code. The fault sets all three to distinct
// values, so a mix-up between them would show.
TEST_F(AdapterObjects, EcCodeOfAServiceErrorIsKept) {
  add_fault("op=DeleteObject,nth=1,action=status,status=409,ec=0026-00000099,code=Conflict");
  auto deleted = run(adapter_->delete_object(flat(), "k", std::nullopt, std::nullopt, false));
  ASSERT_FALSE(deleted);
  const auto* server = deleted.error().server();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->status_code, 409);
  EXPECT_EQ(server->code, "Conflict");
  EXPECT_EQ(server->ec, "0026-00000099");
  EXPECT_FALSE(server->request_id.empty());
}

// Writes an object with options and metadata, then checks that head_object puts each value in the
// right field of UniObject.
TEST_F(AdapterObjects, HeadDescribesTheObject) {
  ObjectMeta meta;
  meta.cache_control = "no-cache";
  meta.meta = {{"color", "blue"}};
  WriteOptions options;
  options.content_type = "text/plain";
  options.storage_class = "IA";
  // The this-> is needed: the new variable is also called put and already hides the fixture's
  // method inside its own initializer.
  const auto put = this->put(flat(), "dir/a.txt", "hello", options, meta);
  auto head = run(adapter_->head_object(flat(), "dir/a.txt", std::nullopt, std::nullopt));
  ASSERT_TRUE(head) << head.error().format_message();
  const UniObject& object = head->object;
  EXPECT_EQ(object.bucket, flat());
  EXPECT_EQ(object.key, "dir/a.txt");
  EXPECT_EQ(object.etag, put.etag);
  EXPECT_EQ(object.size, 5);
  // The checksum is computed locally from the same text, so the test doesn't rest on the value
  // that the put reported.
  EXPECT_EQ(object.crc64, platform::crc::crc64(std::string_view("hello")));
  EXPECT_EQ(object.meta.content_type, "text/plain");
  EXPECT_EQ(object.meta.cache_control, "no-cache");
  EXPECT_EQ(object.meta.meta, (TextMap{{"color", "blue"}}));
  EXPECT_EQ(object.storage_class, orv_kiv_sdk::StorageClass::Ia);
  EXPECT_TRUE(object.last_modified);
  // head_object never assigns is_dir or the metadata directive, so these two checks pin the
  // defaults that callers see.
  EXPECT_FALSE(object.is_dir);
  EXPECT_FALSE(object.meta.metadata_directive);
  EXPECT_EQ(head->request_info.status_code, 200);
  EXPECT_EQ(head->request_info.request_id, head->request_info.header.at("x-kiv-request-id"));
}

// Reads may send encryption headers only for a key supplied by the customer. Other kinds of Sse
// must be dropped silently, without failing the call.
TEST_F(AdapterObjects, CustomerKeysReachOnlyTheirHeaders) {
  put(flat(), "plain", "x");
  clear_journal();
  // With a KMS setting the request still succeeds, and the checks below show that neither header
  // family was sent.
  ASSERT_TRUE(run(adapter_->head_object(flat(), "plain", std::nullopt, Sse{SseKms{"key-1"}})));
  EXPECT_FALSE(last_header("HeadObject", "x-kiv-server-side-encryption"));
  EXPECT_FALSE(last_header("HeadObject", "x-kiv-server-side-encryption-customer-algorithm"));

  auto customer =
      run(adapter_->head_object(flat(), "plain", std::nullopt, Sse{SseCustomize{"a2V5", "bWQ1"}}));
  (void)customer;  // the emulator may refuse the key; the headers are what counts
  // The journal records the request even if the emulator turned it down, so the headers can be
  // checked without a successful result.
  EXPECT_EQ(last_header("HeadObject", "x-kiv-server-side-encryption-customer-algorithm"), "AES256");
  EXPECT_TRUE(last_header("HeadObject", "x-kiv-server-side-encryption-customer-key-md5"));
}

// A whole read, a ranged read and a malformed range. The size reported is that of the bytes
// returned, not that of the object.
TEST_F(AdapterObjects, ReadsWholeAndByRange) {
  put(flat(), "data", "0123456789");
  auto whole = run(adapter_->get_object(flat(), "data", std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt));
  ASSERT_TRUE(whole) << whole.error().format_message();
  EXPECT_EQ(whole->size, 10);
  EXPECT_EQ(whole->crc64, platform::crc::crc64(std::string_view("0123456789")));
  ASSERT_TRUE(whole->body);
  EXPECT_EQ(read_body(*whole->body), "0123456789");

  // Both ends of a range are included: bytes=2-4 of "0123456789" is "234", so size is 3, while the
  // total of 10 appears only after the slash in content_range.
  auto range = run(adapter_->get_object(flat(), "data", std::nullopt, std::nullopt,
                                        std::string("bytes=2-4"), std::nullopt, std::nullopt));
  ASSERT_TRUE(range) << range.error().format_message();
  EXPECT_EQ(range->content_range, "bytes 2-4/10");
  EXPECT_EQ(range->size, 3);
  EXPECT_EQ(read_body(*range->body), "234");
  EXPECT_EQ(last_header("GetObject", "Range"), "bytes=2-4");

  // Cleared so that the zero count below proves that the text without "bytes=" was refused before
  // any request left.
  clear_journal();
  auto bad = run(adapter_->get_object(flat(), "data", std::nullopt, std::nullopt,
                                      std::string("2-4"), std::nullopt, std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(message_of(bad.error()), "invalid range format");
  EXPECT_EQ(journal_size(), 0u);
}

// The checksum can be compared only after the last byte, so get_object itself succeeds and the
// mismatch appears while the body is read.
TEST_F(AdapterObjects, WholeReadFailsAtTheEndOnAWrongChecksum) {
  put(flat(), "data", "0123456789");
  // With times=2 the fault also covers the second GetObject. Otherwise the ranged read below would
  // pass simply because its checksum was right.
  add_fault("op=GetObject,nth=1,action=wrong_checksum,times=2");
  auto whole = run(adapter_->get_object(flat(), "data", std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt));
  ASSERT_TRUE(whole) << whole.error().format_message();
  // read_all is used in place of read_body because the test needs the error as a value that it can
  // inspect.
  auto read = run(test_support::read_all(*whole->body));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("expect crc64"), std::string::npos) << read.error();

  // A ranged read is not checked.
  auto range = run(adapter_->get_object(flat(), "data", std::nullopt, std::nullopt,
                                        std::string("bytes=0-9"), std::nullopt, std::nullopt));
  ASSERT_TRUE(range);
  // The range 0-9 covers all ten bytes, yet the wrong checksum goes unnoticed: giving a range is
  // what turns the check off, not its extent.
  EXPECT_EQ(read_body(*range->body), "0123456789");
}

// The same call must become GetFileStatus on the flat bucket and HeadObject on the hns one, with
// the same size of 3 reported by both.
TEST_F(AdapterObjects, FileStatusFollowsTheBucketType) {
  put(flat(), "f", "abc");
  put(hns(), "f", "abc");
  clear_journal();
  auto flat_status = run(adapter_->get_file_status(flat(), "f"));
  ASSERT_TRUE(flat_status) << flat_status.error().format_message();
  EXPECT_EQ(flat_status->key, "f");
  EXPECT_EQ(flat_status->size, 3);
  EXPECT_EQ(journal_of("GetFileStatus").size(), 1u);
  EXPECT_TRUE(journal_of("HeadObject").empty());
  // The normalized value must be present exactly when the service sent a CRC32 text, so the check
  // holds with or without one.
  EXPECT_EQ(flat_status->normalized_crc32.has_value(), !flat_status->crc32.empty());

  auto hns_status = run(adapter_->get_file_status(hns(), "f"));
  ASSERT_TRUE(hns_status) << hns_status.error().format_message();
  EXPECT_EQ(hns_status->size, 3);
  // The journal was not cleared between the two calls. The single GetFileStatus is still the flat
  // one, and the hns call added just the HeadObject.
  EXPECT_EQ(journal_of("GetFileStatus").size(), 1u);
  EXPECT_EQ(journal_of("HeadObject").size(), 1u);
}

// Signing is local work, hence the empty journal. The method is given in lower case on purpose or
// not, it is accepted, as http_method_of converts it to upper case.
TEST_F(AdapterObjects, PreSignedUrlNeedsNoRequest) {
  auto signed_url =
      run(adapter_->pre_signed_url("put", flat(), "k", 60, {}, {}, "", std::nullopt, false));
  ASSERT_TRUE(signed_url) << signed_url.error().format_message();
  EXPECT_NE(signed_url->signed_url.find("X-Kiv-Signature="), std::string::npos);
  EXPECT_EQ(journal_size(), 0u);
}

TEST_F(AdapterObjects, BufferPutSendsTheChunksInOrder) {
  // A length of -1 leaves the size to be worked out from the chunks: 1 + 2 + 3 bytes give the
  // Content-Length of 6 checked below.
  auto put = run(adapter_->put_object_from_buffer(flat(), "chunks", chunks_of({"a", "bc", "def"}),
                                                  -1, WriteOptions{}, std::nullopt, std::nullopt));
  ASSERT_TRUE(put) << put.error().format_message();
  EXPECT_EQ(put->crc64, platform::crc::crc64(std::string_view("abcdef")));
  EXPECT_EQ(last_header("PutObject", "Content-Length"), "6");

  // Absent content with length 0 is a valid way to write an empty object. The CRC-64 of no bytes
  // is 0, and it must be reported as a value.
  auto empty = run(adapter_->put_object_from_buffer(flat(), "empty", std::nullopt, 0,
                                                    WriteOptions{}, std::nullopt, std::nullopt));
  ASSERT_TRUE(empty) << empty.error().format_message();
  EXPECT_EQ(last_header("PutObject", "Content-Length"), "0");
  EXPECT_EQ(empty->crc64, 0u);

  // A null stream counts as empty content too when the length is 0. The head request confirms that
  // an object of size 0 really was stored.
  auto no_stream = run(adapter_->put_object_from_stream(
      flat(), "empty2", nullptr, 0, WriteOptions{}, std::nullopt, std::nullopt));
  ASSERT_TRUE(no_stream) << no_stream.error().format_message();
  auto head = run(adapter_->head_object(flat(), "empty2", std::nullopt, std::nullopt));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->object.size, 0);
}

// One row of the table: the options and metadata to write with, and the one header to look at. An
// expected value of nullopt means that the header must not be sent at all. The name also becomes
// the test's name, so it must be unique and use only characters gtest allows.
struct HeaderCase {
  const char* name;
  WriteOptions options;
  std::optional<ObjectMeta> meta;
  const char* header;
  std::optional<std::string> expected;
};

class AdapterPutHeaders : public test_support::AdapterFixture,
                          public ::testing::WithParamInterface<HeaderCase> {};

// The put must succeed in every row, including those whose option value is dropped, so an
// unrecognised value may not turn into an error.
TEST_P(AdapterPutHeaders, WriteOptionsBecomeHeaders) {
  const auto& param = GetParam();
  auto put = run(adapter_->put_object_from_buffer(flat(), "h.bin", chunks_of({"x"}), 1,
                                                  param.options, param.meta, std::nullopt));
  ASSERT_TRUE(put) << put.error().format_message();
  EXPECT_EQ(last_header("PutObject", param.header), param.expected);
}

// Lets a table row build its metadata within one expression.
ObjectMeta meta_with_type(std::string type) {
  ObjectMeta meta;
  meta.content_type = std::move(type);
  return meta;
}

// The rows fix three rules. A content type in the options beats the one in the metadata, but an
// empty one falls back to it. Storage class and ACL are matched by exact case, so "standard" sends
// no header while "STANDARD" does. The remaining options each produce their header with the value
// shown.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterPutHeaders,
    ::testing::Values(HeaderCase{"OptionTypeWins", WriteOptions{.content_type = "text/plain"},
                                 meta_with_type("image/png"), "Content-Type", "text/plain"},
                      HeaderCase{"MetaTypeWhenOptionEmpty", WriteOptions{.content_type = ""},
                                 meta_with_type("image/png"), "Content-Type", "image/png"},
                      HeaderCase{"StorageClassExact", WriteOptions{.storage_class = "STANDARD"},
                                 std::nullopt, "x-kiv-storage-class", "STANDARD"},
                      HeaderCase{"StorageClassWrongCase", WriteOptions{.storage_class = "standard"},
                                 std::nullopt, "x-kiv-storage-class", std::nullopt},
                      HeaderCase{"AclWrongCase", WriteOptions{.canned_acl = "PRIVATE"},
                                 std::nullopt, "x-kiv-acl", std::nullopt},
                      HeaderCase{"AclExact", WriteOptions{.canned_acl = "public-read"},
                                 std::nullopt, "x-kiv-acl", "public-read"},
                      HeaderCase{"KivEncryption", WriteOptions{.sse = Sse{SseKiv{}}}, std::nullopt,
                                 "x-kiv-server-side-encryption", "AES256"},
                      HeaderCase{"ForbidOverwrite", WriteOptions{.forbid_overwrite = true},
                                 std::nullopt, "x-kiv-forbid-overwrite", "true"},
                      HeaderCase{"Redirect", WriteOptions{.website_redirect_location = "/other"},
                                 std::nullopt, "x-kiv-website-redirect-location", "/other"}),
    [](const auto& info) { return info.param.name; });

TEST_F(AdapterObjects, StreamAndFilePuts) {
  // The text is 14 bytes long, which is the length passed to the put below; the two must be
  // changed together.
  auto stream = std::make_unique<test_support::MemoryByteStream>("streamed bytes", 4);
  auto put = run(adapter_->put_object_from_stream(flat(), "s", std::move(stream), 14,
                                                  WriteOptions{}, std::nullopt, std::nullopt));
  ASSERT_TRUE(put) << put.error().format_message();
  EXPECT_EQ(put->crc64, platform::crc::crc64(std::string_view("streamed bytes")));

  // The fresh id in the name keeps test runs that share the temp directory from using each other's
  // file.
  const auto path = fs::temp_directory_path() / ("adapter_put_" + kiv_client::uuid_v7());
  {
    // The inner block closes the stream, which flushes the text to disk before the upload reads
    // the file.
    std::ofstream file(path, std::ios::binary);
    file << "file bytes";
  }
  auto from_file = run(adapter_->put_object_from_file(flat(), "f", path.string(), -1, std::nullopt,
                                                      WriteOptions{}, std::nullopt, std::nullopt));
  // Removed before the assertion, because a failed ASSERT returns at once and would leave the file
  // behind.
  fs::remove(path);
  ASSERT_TRUE(from_file) << from_file.error().format_message();
  auto get = run(adapter_->get_object(flat(), "f", std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt));
  ASSERT_TRUE(get);
  EXPECT_EQ(read_body(*get->body), "file bytes");
}

// Each append reports the offset for the next one: three bytes give 3, and two more give 5.
TEST_F(AdapterObjects, AppendsContinueAtTheReportedOffset) {
  auto first =
      run(adapter_->append_object_from_buffer(flat(), "log", chunks_of({"abc"}), 3, std::nullopt,
                                              std::nullopt, WriteOptions{}, std::nullopt));
  ASSERT_TRUE(first) << first.error().format_message();
  EXPECT_EQ(first->next_append_offset, 3u);
  // The first call's checksum is passed in with its offset, so the second can report the CRC-64 of
  // the whole "abcde" and not just of "de".
  auto second = run(adapter_->append_object_from_buffer(flat(), "log", chunks_of({"de"}), 2,
                                                        first->next_append_offset, first->crc64,
                                                        WriteOptions{}, std::nullopt));
  ASSERT_TRUE(second) << second.error().format_message();
  EXPECT_EQ(second->next_append_offset, 5u);
  EXPECT_EQ(second->crc64, platform::crc::crc64(std::string_view("abcde")));

  clear_journal();
  // Both append variants must refuse an encryption setting, each naming itself in the message. The
  // path that doesn't exist shows that the refusal comes before the file is touched.
  for (bool from_file : {false, true}) {
    WriteOptions options;
    options.sse = Sse{SseKiv{}};
    auto refused =
        from_file ? run(adapter_->append_object_from_file(flat(), "log", "/nonexistent", 1, 5u,
                                                          std::nullopt, options, std::nullopt))
                  : run(adapter_->append_object_from_buffer(flat(), "log", chunks_of({"x"}), 1, 5u,
                                                            std::nullopt, options, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(message_of(refused.error()),
              from_file ? "append_object_from_file::sse is not supported for kiv client"
                        : "append_object_from_buffer::sse is not supported for kiv client");
  }
  EXPECT_EQ(journal_size(), 0u);
}

// Follows one object through copy, rename and metadata changes, so later steps depend on earlier
// ones: "dst" must be copied before it can be renamed to "moved".
TEST_F(AdapterObjects, CopyRenameAndMetadata) {
  put(flat(), "src", "payload");
  // The directive is matched by exact case, so "replace_new" is dropped and the copy still
  // succeeds. The KMS setting for the source likewise sends no customer key header.
  auto copy = run(adapter_->copy_object(flat(), "dst", flat(), "src", std::nullopt,
                                        std::string("replace_new"), WriteOptions{}, std::nullopt,
                                        Sse{SseKms{"k"}}));
  ASSERT_TRUE(copy) << copy.error().format_message();
  EXPECT_FALSE(copy->etag.empty());
  EXPECT_FALSE(last_header("CopyObject", "x-kiv-metadata-directive"));
  EXPECT_FALSE(
      last_header("CopyObject", "x-kiv-copy-source-server-side-encryption-customer-algorithm"));
  EXPECT_FALSE(last_header("CopyObject", "Cache-Control"));

  // The emulator may refuse the key; the headers sent are what counts here.
  auto with_key =
      run(adapter_->copy_object(flat(), "dst3", flat(), "src", std::nullopt, std::nullopt,
                                WriteOptions{}, std::nullopt, Sse{SseCustomize{"a2V5", "bWQ1"}}));
  (void)with_key;
  EXPECT_EQ(
      last_header("CopyObject", "x-kiv-copy-source-server-side-encryption-customer-algorithm"),
      "AES256");
  EXPECT_EQ(last_header("CopyObject", "x-kiv-copy-source-server-side-encryption-customer-key-md5"),
            "bWQ1");
  // The key was given for the source alone, so it must not appear under the header that describes
  // the destination.
  EXPECT_FALSE(last_header("CopyObject", "x-kiv-server-side-encryption-customer-algorithm"));

  // The same directive in upper case is recognised and sent, in contrast to the first copy.
  copy = run(adapter_->copy_object(flat(), "dst2", flat(), "src", std::nullopt,
                                   std::string("REPLACE_NEW"), WriteOptions{}, std::nullopt,
                                   std::nullopt));
  ASSERT_TRUE(copy) << copy.error().format_message();
  EXPECT_EQ(last_header("CopyObject", "x-kiv-metadata-directive"), "REPLACE_NEW");

  // Of the two flags only the one set to true produces a header; the other is left out instead of
  // being sent as "false".
  auto renamed = run(adapter_->rename_object(flat(), "dst", "moved", false, true));
  ASSERT_TRUE(renamed) << renamed.error().format_message();
  EXPECT_EQ(last_header("RenameObject", "x-kiv-forbid-overwrite"), "true");
  EXPECT_FALSE(last_header("RenameObject", "x-kiv-recursive-mkdir"));
  EXPECT_TRUE(run(adapter_->head_object(flat(), "moved", std::nullopt, std::nullopt)));

  ObjectMeta meta;
  meta.meta = {{"k", "v"}};
  // No directive is set in meta, so the method supplies REPLACE_NEW itself. The unset content type
  // must not become an empty header.
  auto set = run(adapter_->set_object_meta(flat(), "moved", std::nullopt, meta));
  ASSERT_TRUE(set) << set.error().format_message();
  EXPECT_EQ(last_header("SetObjectMeta", "x-kiv-metadata-directive"), "REPLACE_NEW");
  EXPECT_FALSE(last_header("SetObjectMeta", "Content-Type"));
  // A directive given by the caller takes the place of that default.
  meta.metadata_directive = MetadataDirective::Copy;
  set = run(adapter_->set_object_meta(flat(), "moved", std::nullopt, meta));
  EXPECT_EQ(last_header("SetObjectMeta", "x-kiv-metadata-directive"), "COPY");
}

// Renaming a folder must not list and move its children one by one: the journal may hold a single
// request.
TEST_F(AdapterObjects, FolderRenameIsOneRequestOnTheFolderKey) {
  put(hns(), "a/", "");
  clear_journal();
  auto renamed = run(adapter_->rename_folder(hns(), "a/", "b/", false, false));
  ASSERT_TRUE(renamed) << renamed.error().format_message();
  const auto entries = emulator_->service().journal().entries();
  // Must be an ASSERT, as entries[0] is read right after it.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "RenameObject");
  EXPECT_EQ(entries[0].key, "a/");
  // The new name travels in the query, so its slash has to be encoded: "b/" becomes b%2F.
  EXPECT_NE(entries[0].target.find("name=b%2F"), std::string::npos) << entries[0].target;
}

// An empty target bucket means the link's own bucket: no header is sent for it, and reading the
// link gives back an empty name.
TEST_F(AdapterObjects, SymbolicLinks) {
  put(flat(), "target", "t");
  WriteOptions options;
  // This option has no meaning for a link, so it is dropped without an error, unlike the options
  // refused further down.
  options.website_redirect_location = "/ignored";
  auto link = run(adapter_->put_symlink(flat(), "link", "", "target", options, std::nullopt));
  ASSERT_TRUE(link) << link.error().format_message();
  EXPECT_FALSE(last_header("PutSymlink", "x-kiv-symlink-bucket"));
  EXPECT_FALSE(last_header("PutSymlink", "x-kiv-website-redirect-location"));
  auto got = run(adapter_->get_symlink(flat(), "link"));
  ASSERT_TRUE(got) << got.error().format_message();
  EXPECT_EQ(got->target_key, "target");
  EXPECT_EQ(got->target_bucket, "");

  clear_journal();
  // An empty if_match is refused as well, while the default options above were accepted. What
  // counts is whether the option was given, not whether it has text.
  for (auto refused_options : {WriteOptions{.if_match = ""}, WriteOptions{.sse = Sse{SseKiv{}}}}) {
    auto refused =
        run(adapter_->put_symlink(flat(), "link2", "", "target", refused_options, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(message_of(refused.error()),
              "put_symlink::sse|if_match is not supported for kiv client");
  }
  auto empty_target = run(adapter_->put_symlink(flat(), "link3", "", "", {}, std::nullopt));
  ASSERT_FALSE(empty_target);
  EXPECT_EQ(message_of(empty_target.error()), "empty symlink target key");
  EXPECT_EQ(journal_size(), 0u);
}

}  // namespace
}  // namespace kivnativeclient_core
