/*
 * Checks the behaviour that UniClient's public calls share across backends, using a fake that
 * records which backend operations it was asked for. Each asynchronous call is driven to its
 * result on a TestLoop. Bad part arguments must be answered without any recorded call, while good
 * ones must arrive at the backend's do_ operation and bring its answer back unchanged. The values
 * that depend only on the backend kind are compared with a fixed table.
 */
#include "kivnativeclient_core/uni_client.h"

#include <gtest/gtest.h>

#include "kivnativeclient_core/common/test_loop.h"
#include "kivnativeclient_core/testing/fake_uni_client.h"

namespace kivnativeclient_core {
namespace {

using test_support::FakeUniClient;
using test_support::TestLoop;

// A server error turns into the word "server", so an unexpected kind of error fails the text
// comparison instead of dereferencing null.
std::string message_of(const KivError& e) { return e.client() ? e.client()->message : "server"; }

TEST(UniClientDefaultsTest, UploadedPartChecksRunInOrderBeforeTheBackend) {
  struct Case {
    std::string upload_id;
    std::int64_t part_number;
    std::string_view get_message;
    std::string_view head_message;
  };
  // The first row breaks both rules and expects the upload_id message, which fixes the order of
  // the checks. Both 0 and -3 are refused, so 1 is the smallest part number accepted.
  const Case cases[] = {
      {"", 0, "get_uploaded_part::upload_id is empty", "head_uploaded_part::upload_id is empty"},
      {"", 5, "get_uploaded_part::upload_id is empty", "head_uploaded_part::upload_id is empty"},
      {"u", 0, "get_uploaded_part::part_number is less than 0",
       "head_uploaded_part::part_number is less than 0"},
      {"u", -3, "get_uploaded_part::part_number is less than 0",
       "head_uploaded_part::part_number is less than 0"},
  };
  TestLoop loop;
  auto fake = std::make_shared<FakeUniClient>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upload_id + "/" + std::to_string(c.part_number));
    auto get = loop.run(fake->get_uploaded_part("b", "k", c.upload_id, c.part_number, std::nullopt,
                                                std::nullopt, std::nullopt, std::nullopt));
    ASSERT_FALSE(get.has_value());
    EXPECT_EQ(message_of(get.error()), c.get_message);
    // The refusal is made on the spot and wraps no other error.
    EXPECT_FALSE(get.error().client()->cause.has_value());
    auto head =
        loop.run(fake->head_uploaded_part("b", "k", c.upload_id, c.part_number, std::nullopt));
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(message_of(head.error()), c.head_message);
  }
  // One look at the end is enough: the fake is shared by all rows, so a single call that slipped
  // through would show here.
  EXPECT_TRUE(fake->calls().empty());
}

TEST(UniClientDefaultsTest, ValidInputsReachTheBackend) {
  TestLoop loop;
  auto fake = std::make_shared<FakeUniClient>();
  // The bucket exists, so the complaint below can only be about the upload.
  fake->add_bucket("b");
  // Part number 1 passes; the fake then reports the missing upload itself.
  auto get = loop.run(fake->get_uploaded_part("b", "k", "u", 1, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt));
  ASSERT_FALSE(get.has_value());
  ASSERT_TRUE(get.error().is_server());
  EXPECT_EQ(get.error().server()->code, "NoSuchUpload");
  // The size is asserted first because the next line indexes the list. The recorded name is that
  // of the backend operation, not of the public call.
  ASSERT_EQ(fake->calls().size(), 1u);
  EXPECT_EQ(fake->calls()[0].operation, "do_get_uploaded_part");

  // Every backend refuses the part head; the refusal comes back unchanged.
  auto head = loop.run(fake->head_uploaded_part("b", "k", "u", 1, std::nullopt));
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(message_of(head.error()), "do_head_uploaded_part not supported for kiv client");
}

TEST(UniClientDefaultsTest, FixedAnswersOfEachBackendKind) {
  const std::tuple<BackendType, std::string_view, int> cases[] = {
      {BackendType::OrvaneKiv, "x-kiv-directory", 0},
      {BackendType::OrvanePel, "x-pel-is-folder", 1},
      {BackendType::DravikKiv, "x-kiv-directory", 2},
  };
  // The numbers pin the enum's values, so reordering BackendType fails here.
  for (const auto& [type, header, number] : cases) {
    FakeUniClient fake(type);
    // Calling through a const reference to the base shows that both answers are part of the
    // interface and need no mutable client.
    const UniClient& client = fake;
    EXPECT_EQ(client.directory_header_name(), header);
    EXPECT_EQ(static_cast<int>(client.backend_type()), number);
  }
}

}  // namespace
}  // namespace kivnativeclient_core
