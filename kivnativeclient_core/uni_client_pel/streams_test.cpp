// The core's folder algorithms, read and write streams and multipart uploads
// over the file-space backend, byte exact; credentials, token refresh during
// a long write, and failures during part uploads.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "kivnativeclient_core/read_stream/stream.h"
#include "kivnativeclient_core/uni_client_pel/test_fixture.h"
#include "kivnativeclient_core/write_stream/writer.h"
#include "platform/crc/crc64.h"

namespace kivnativeclient_core {
namespace {

using namespace std::chrono_literals;
using test_support::pel_message;
using test_support::PelClientFixture;

// A fixed seed yields the same bytes on each run, so a failing size can be reproduced. Each 32-bit
// draw is cut to its low byte.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// The helpers let a test deal in whole strings. write_stream hands back a stream that is still
// open, because close is where an upload ends or its failure shows, and the test has to check that
// result itself. read_stream opens, drains and closes on its own. The parts both work with have
// the 1 MiB size set in the fixture's config.
class PelStreamsTest : public PelClientFixture {
 protected:
  // Writes `data` through a write stream in pieces of `piece` bytes.
  std::shared_ptr<write_stream::WriteStream> write_stream(const std::string& key,
                                                          const std::string& data,
                                                          std::size_t piece = 300'000) {
    // The text after << is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a stream. Callers must test the returned pointer for null before they
    // close it.
    auto stream = client_->open_put_stream(bucket(), key, {}, std::nullopt);
    EXPECT_TRUE(stream) << pel_message(stream.error());
    if (!stream) return nullptr;
    // The piece size is independent of the part size: 3'500'000 bytes in pieces of 300'000 make
    // twelve writes, the last of 200'000, and part borders fall inside pieces. Empty data makes no
    // write at all, so an empty object comes from open and close alone.
    for (std::size_t at = 0; at < data.size(); at += piece) {
      const auto n = std::min(piece, data.size() - at);
      auto wrote =
          (*stream)->write(std::span(reinterpret_cast<const std::uint8_t*>(data.data() + at), n));
      EXPECT_TRUE(wrote) << pel_message(wrote.error());
      // The stream is returned even after a failed write, so the caller can still close it.
      if (!wrote) return *stream;
    }
    return *stream;
  }

  // Reads the object through a read stream, piece by piece.
  std::string read_stream(const std::string& key, std::int64_t piece = 700'000) {
    auto stream = client_->open_read_stream({.bucket = bucket(), .key = key});
    EXPECT_TRUE(stream) << pel_message(stream.error());
    if (!stream) return {};
    std::string out;
    for (;;) {
      // The bytes collected so far are the next offset, so a chunk shorter than the requested
      // piece leaves no gap.
      auto chunk = (*stream)->read(static_cast<std::int64_t>(out.size()), piece, false);
      EXPECT_TRUE(chunk) << pel_message(chunk.error());
      // An empty optional marks the end of the object. An error ends the loop too and leaves a
      // shortened string, which then also fails the caller's comparison.
      if (!chunk || !*chunk) break;
      out.append((*chunk)->view());
    }
    (*stream)->close();
    return out;
  }
};

TEST_F(PelStreamsTest, WriteAndReadStreamsAreByteExact) {
  // The sizes cover an object without any write, one that fits into a single put, and one that
  // needs several parts.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{3'500'000}}) {
    SCOPED_TRACE(size);
    const std::string key = "s/obj-" + std::to_string(size);
    const std::string data = random_bytes(size, static_cast<unsigned>(size));
    // The counts below are per object, so entries of the previous size have to go first.
    clear_journal();
    auto stream = write_stream(key, data);
    ASSERT_TRUE(stream);
    auto closed = stream->close();
    ASSERT_TRUE(closed) << pel_message(closed.error());
    // The checksum is read after close, when the stream has taken in all the data.
    EXPECT_EQ(stream->crc64(), platform::crc::crc64(data));
    // Above one part the stream uploads parts and completes them.
    EXPECT_EQ(journal_of("CompleteMultipart").size(), size > (1u << 20) ? 1u : 0u);
    // With parts of 1'048'576 bytes, 3'500'000 bytes give three full parts and a fourth of
    // 354'272.
    EXPECT_EQ(journal_of("UploadPart").size(), size > (1u << 20) ? 4u : 0u);

    const std::string back = read_stream(key);
    // Size and checksum are compared instead of the strings, so a mismatch does not print
    // megabytes of random bytes.
    EXPECT_EQ(back.size(), data.size());
    EXPECT_EQ(platform::crc::crc64(back), platform::crc::crc64(data));
  }
}

// The CRC-64 handed with a part or a single put is what the service's answer
// is checked against: the right one passes, a wrong one fails although the
// bytes arrived intact.
TEST_F(PelStreamsTest, HandedCrc64OfAPartOrPutIsCheckedAgainstTheAnswer) {
  auto created = client_->create_multipart_upload(bucket(), "handed/parts", {}, std::nullopt);
  ASSERT_TRUE(created) << pel_message(created.error());
  const std::string data = "handed over";
  const std::uint64_t actual = platform::crc::crc64(data);
  // Each upload takes its chunks by value, so the lambda builds a new vector for every call.
  const auto chunks = [&] { return std::vector{platform::bytes::Bytes::from_string(data)}; };
  const auto length = static_cast<std::int64_t>(data.size());
  // Flipping the lowest bit gives a value that is sure to differ from the real checksum, whatever
  // that is.
  for (const std::uint64_t handed : {actual, actual ^ 1}) {
    // Both uploads go straight to the backend, since the handed checksum is a parameter of its
    // methods. They run before the branch, so the right and the wrong value take exactly the same
    // path.
    auto part = run(backend().upload_part_from_buffer_with_crc64(
        bucket(), "handed/parts", created->upload_id, 1, chunks(), length, handed, std::nullopt,
        std::nullopt));
    auto whole = run(backend().put_object_from_buffer_with_crc64(
        bucket(), "handed/whole", chunks(), length, handed, {}, std::nullopt, std::nullopt));
    if (handed == actual) {
      ASSERT_TRUE(part) << pel_message(part.error());
      EXPECT_EQ(part->crc64, actual);
      ASSERT_TRUE(whole) << pel_message(whole.error());
      EXPECT_EQ(whole->crc64, actual);
      continue;
    }
    ASSERT_FALSE(part);
    // The handed value is reported as expected and the service's as got. Swapping the two would
    // fail here, as they differ.
    EXPECT_NE(pel_message(part.error())
                  .find(fmt::format("CRC64 checksum mismatch for part 1: expected {}, got {}",
                                    handed, actual)),
              std::string::npos)
        << pel_message(part.error());
    ASSERT_FALSE(whole);
    EXPECT_NE(
        pel_message(whole.error())
            .find(fmt::format("CRC64 checksum mismatch: expected {}, got {}", handed, actual)),
        std::string::npos)
        << pel_message(whole.error());
  }
}

// One upload is built from a sent part and a copied range, read back while still open, completed
// and compared with the joined bytes. A second upload is aborted twice to pin down what happens to
// an id that is no longer known.
TEST_F(PelStreamsTest, MultipartLifeCycleWithPartCopiesAndPartReads) {
  const std::string source = random_bytes(2'000'000, 5);
  put("mp/source", source);
  const std::string first = random_bytes(1 << 20, 6);

  auto created = client_->create_multipart_upload(bucket(), "mp/target.json", {}, std::nullopt);
  ASSERT_TRUE(created) << pel_message(created.error());
  EXPECT_FALSE(created->upload_id.empty());
  EXPECT_EQ(created->request_info.status_code, 200);
  // No options or metadata were passed, so the type can only come from the ".json" ending of the
  // key.
  EXPECT_EQ(header_of(journal_of("InitiateMultipart").at(0), "Content-Type"), "application/json");
  const std::string id = created->upload_id;

  auto part1 = client_->upload_part(bucket(), "mp/target.json", id, 1,
                                    platform::bytes::Bytes::from_string(first),
                                    static_cast<std::int64_t>(first.size()), std::nullopt);
  ASSERT_TRUE(part1) << pel_message(part1.error());
  EXPECT_EQ(part1->part_number, 1);
  EXPECT_EQ(part1->crc64, platform::crc::crc64(first));
  EXPECT_FALSE(part1->etag.empty());

  // The range includes both ends: 1000-1999999 is 1'999'000 bytes, the same as source.substr(1000)
  // of the 2'000'000 byte source.
  auto part2 =
      client_->upload_part_copy(bucket(), "mp/target.json", bucket(), "mp/source", id, 2,
                                "bytes=1000-1999999", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(part2) << pel_message(part2.error());
  EXPECT_EQ(part2->part_number, 2);
  EXPECT_FALSE(part2->etag.empty());

  // This has to run before the upload is completed, since it addresses the part through the upload
  // id.
  auto read_part = run(client_->get_uploaded_part_async(bucket(), "mp/target.json", id, 2,
                                                        std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(read_part) << pel_message(read_part.error());
  EXPECT_EQ(read_part->crc32c, std::nullopt);
  EXPECT_EQ(read_all_of(*read_part->body), source.substr(1000));
  // The match is on text, so the order of the two query parameters counts as well.
  EXPECT_NE(journal_of("GetFile").back().target.find("?uploadId=" + id + "&partNumber=2"),
            std::string::npos);

  // The true passed here forbids overwriting, which is seen below as the If-None-Match header with
  // "*". The part list pairs each number with the etag its upload returned.
  auto done = client_->complete_multipart_upload(
      bucket(), "mp/target.json", id, {{1, part1->etag}, {2, part2->etag}}, true, std::nullopt);
  ASSERT_TRUE(done) << pel_message(done.error());
  const std::string whole = first + source.substr(1000);
  // The checksum covers the whole joined object, not a combination of etags or the last part.
  EXPECT_EQ(done->crc64, platform::crc::crc64(whole));
  EXPECT_FALSE(done->etag.empty());
  EXPECT_EQ(header_of(journal_of("CompleteMultipart").at(0), "If-None-Match"), "*");
  EXPECT_EQ(platform::crc::crc64(read_stream("mp/target.json")), platform::crc::crc64(whole));

  auto other = client_->create_multipart_upload(bucket(), "mp/aborted", {}, std::nullopt);
  ASSERT_TRUE(other);
  auto aborted = client_->abort_multipart_upload(bucket(), "mp/aborted", other->upload_id);
  ASSERT_TRUE(aborted) << pel_message(aborted.error());
  EXPECT_EQ(journal_of("AbortMultipart").at(0).target,
            "/v1/instances/ins-1/spaces/docs/files/mp/aborted:abortMultipart?uploadId=" +
                other->upload_id);
  // Aborting is not idempotent for the caller: the second call for the same id comes back as a 404
  // from the service.
  auto again = client_->abort_multipart_upload(bucket(), "mp/aborted", other->upload_id);
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().server());
  EXPECT_EQ(again.error().server()->status_code, 404);
}

// The steps build on each other: the folder made first is looked up, renamed and finally deleted,
// so an early failure stops the test by an ASSERT.
TEST_F(PelStreamsTest, FolderMarkersDeletesAndRenames) {
  auto made = client_->mkdir(bucket(), "top/mid/leaf", std::nullopt, std::nullopt, true,
                             CheckExistsMode::None);
  ASSERT_TRUE(made) << pel_message(made.error());
  // The space is hierarchical: the leaf's marker, an empty object whose key
  // ends in "/", stands for the levels above it too.
  auto marker = client_->head_object(bucket(), "top/mid/leaf/", std::nullopt);
  ASSERT_TRUE(marker) << pel_message(marker.error());
  EXPECT_EQ(marker->object.size, 0);
  // "top" was never created by name, yet it must answer as a folder because a deeper level exists.
  auto level = client_->get_file_status(bucket(), "top");
  ASSERT_TRUE(level) << pel_message(level.error());
  EXPECT_EQ(level->request_info.header.at("x-pel-is-folder"), "true");
  put("top/mid/file.txt", "payload");

  // lookup has two layers: the outer result tells whether the request worked, the inner optional
  // whether something is there. Both need checking before the entry is used.
  auto folder = client_->lookup(bucket(), "top/mid", false);
  ASSERT_TRUE(folder) << pel_message(folder.error());
  ASSERT_TRUE(*folder);
  EXPECT_FALSE((*folder)->is_file);
  auto file = client_->lookup(bucket(), "top/mid/file.txt", false);
  ASSERT_TRUE(file && *file);
  EXPECT_TRUE((*file)->is_file);
  // "payload" has seven bytes.
  EXPECT_EQ((*file)->size, 7u);
  EXPECT_EQ((*file)->crc64, platform::crc::crc64("payload"));

  // The destination comes before the source: "top/mid" becomes "moved". The two checks that
  // follow, one on each side, would catch swapped arguments.
  auto renamed =
      client_->rename_path(bucket(), "moved", "top/mid", true, std::nullopt, std::nullopt);
  ASSERT_TRUE(renamed) << pel_message(renamed.error());
  auto moved = client_->head_object(bucket(), "moved/file.txt", std::nullopt);
  ASSERT_TRUE(moved) << pel_message(moved.error());
  EXPECT_EQ(moved->object.crc64, platform::crc::crc64("payload"));
  // A missing path is a successful lookup with an empty optional, not an error.
  auto gone = client_->lookup(bucket(), "top/mid/file.txt", true);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  auto deleted = client_->delete_folder_with_options(bucket(), "moved", true, std::nullopt);
  ASSERT_TRUE(deleted) << pel_message(deleted.error());
  auto listing = client_->list_objects(bucket(), "moved/", 100, "", "", "", false);
  ASSERT_TRUE(listing) << pel_message(listing.error());
  EXPECT_TRUE(listing->objects.empty());
  // The journal was not cleared in this test, so the single entry also shows that the rename sent
  // no DeleteFolder request.
  EXPECT_EQ(journal_of("DeleteFolder").size(), 1u);
}

TEST_F(PelStreamsTest, StaticAndOAuthCredentialsAndTheirRefresh) {
  put("c/static", "s");
  // The emulator from SetUp keeps running and was started with this same token, so only the client
  // is replaced.
  auto oauth = config();
  oauth.auth = OAuthAuth{.token = "at-seed", .refresh_token = "rt-initial"};
  start_client(oauth);
  put("c/bearer", "b");
  // The bearer token is what the service checks: once revoked, requests fail.
  emulator_->service().tokens().revoke("at-seed");
  // The client still holds the token and sends it; the refusal comes from the service, hence a
  // server error with a status.
  auto revoked = client_->head_object(bucket(), "c/bearer", std::nullopt);
  ASSERT_FALSE(revoked);
  ASSERT_TRUE(revoked.error().server());
  EXPECT_EQ(revoked.error().server()->status_code, 401);

  // Refreshed credentials sign from then on, also after OAuth.
  ASSERT_TRUE(client_->refresh_credentials("pel-access-key", "pel-secret-key", std::nullopt));
  // The object was written under the bearer token and is now read with access keys, without
  // building a new client.
  EXPECT_TRUE(client_->head_object(bucket(), "c/bearer", std::nullopt));
  // The refresh itself succeeds even with a wrong secret. The mistake shows only in the next
  // request, as a 401.
  ASSERT_TRUE(client_->refresh_credentials("pel-access-key", "wrong-secret", std::nullopt));
  auto refused = client_->head_object(bucket(), "c/bearer", std::nullopt);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().server());
  EXPECT_EQ(refused.error().server()->status_code, 401);
}

// The worker renews the token before it expires, so a write that outlives the
// first token goes on with the next ones.
TEST_F(PelStreamsTest, ATokenThatExpiresDuringALongWriteIsRenewed) {
  // Tokens live 2 s and are renewed 1.5 s before they end; the seeded one has
  // room for a slow client start-up (sanitizer builds) before its first use.
  emulator_->service().tokens().set_lifetime(2);
  // The seeded token gets its two seconds here; the lifetime set above applies to the tokens
  // issued later. Both must be in place before the client starts.
  emulator_->service().tokens().seed("at-seed", "rt-initial", 2);
  auto oauth = config();
  oauth.auth = OAuthAuth{.token = "at-seed", .refresh_token = "rt-initial"};
  // With a single part task the stalled parts queue up: seven parts at 400 ms take about 2.8 s,
  // longer than the two seconds a token lives.
  oauth.max_upload_part_tasks = 1;
  start_client(oauth, [](OrvanePelOptions& options) {
    // A margin of 1500 ms on a life of 2 s means that renewal is due about 500 ms after a token is
    // issued.
    options.oauth_timings = {.refresh_margin = 1500ms,
                             .retry_interval = 50ms,
                             .unknown_expiry_delay = 50ms,
                             .min_delay = 10ms};
  });
  // Every part answer waits, so the write lasts well past the first token.
  add_fault("op=UploadPart,times=0,action=stall,stall_ms=400");
  // Six full parts and a last one of 17 bytes make the seven parts counted below.
  const std::string data = random_bytes(6 * (1 << 20) + 17, 9);
  auto stream = write_stream("long/write", data, 1 << 20);
  ASSERT_TRUE(stream);
  auto closed = stream->close();
  ASSERT_TRUE(closed) << pel_message(closed.error());
  EXPECT_EQ(stream->crc64(), platform::crc::crc64(data));

  const auto parts = journal_of("UploadPart");
  EXPECT_EQ(parts.size(), 7u);
  // A part sent with an expired token would show up here with another status.
  for (const auto& part : parts) EXPECT_EQ(part.status, 200u) << part.target;
  // Only a lower bound is checked, because the number of renewals depends on how long the write
  // takes on the machine.
  EXPECT_GE(emulator_->service().tokens().token_calls(), 2u);
  // This guards the test itself: had the first token still been valid, the write would have proved
  // nothing about renewal.
  EXPECT_EQ(emulator_->service().tokens().check("at-seed"), "expired");
}

TEST_F(PelStreamsTest, StormsAndResetsDuringPartUploads) {
  auto created = client_->create_multipart_upload(bucket(), "f/parts", {}, std::nullopt);
  ASSERT_TRUE(created) << pel_message(created.error());
  // The length of 10 is the size of "part-bytes" and has to change along with it.
  const auto upload = [&](std::int64_t number) {
    return client_->upload_part(bucket(), "f/parts", created->upload_id, number,
                                platform::bytes::Bytes::from_string("part-bytes"), 10,
                                std::nullopt);
  };
  // A failing status is the service's answer: no retry, its status and code reach the caller.
  add_fault("op=UploadPart,times=3,status=503,code=ServiceUnavailable");
  clear_journal();
  for (int i = 0; i < 3; ++i) {
    auto storm = upload(1);
    ASSERT_FALSE(storm);
    ASSERT_TRUE(storm.error().server());
    EXPECT_EQ(storm.error().server()->status_code, 503);
    EXPECT_EQ(storm.error().server()->code, "ServiceUnavailable");
  }
  // Three calls left three requests, although the config allows three retries. The fault is then
  // used up, so the next upload goes through.
  EXPECT_EQ(journal_of("UploadPart").size(), 3u);
  EXPECT_TRUE(upload(1));

  // A reset is a transport failure after the request went out: reported, not resent.
  add_fault("op=UploadPart,action=reset");
  // The reset uses up its rule with one request, so a hidden resend would have succeeded and
  // failed the assertion below.
  clear_journal();
  auto reset = upload(2);
  ASSERT_FALSE(reset);
  // No answer arrived, so there is no status to report and the error is of the client kind.
  EXPECT_TRUE(reset.error().is_client());
  EXPECT_TRUE(pel_message(reset.error()).starts_with("http error: ")) << pel_message(reset.error());
  EXPECT_EQ(journal_of("UploadPart").size(), 1u);
  EXPECT_TRUE(upload(2));

  // A write stream whose part upload fails reports the failure, not success.
  add_fault("op=UploadPart,times=0,status=503,code=ServiceUnavailable");
  // Exactly three parts. The helper expects each write to succeed, so the failure has to come out
  // of close and not of a write.
  auto stream = write_stream("f/stream", random_bytes(3 << 20, 3), 1 << 20);
  ASSERT_TRUE(stream);
  auto closed = stream->close();
  ASSERT_FALSE(closed);
  EXPECT_NE(pel_message(closed.error()).find("503"), std::string::npos)
      << pel_message(closed.error());
  // A failed upload must not leave an object under the key, not even a partial one.
  auto absent = client_->lookup(bucket(), "f/stream", true);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

}  // namespace
}  // namespace kivnativeclient_core
