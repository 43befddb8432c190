#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/file_transfer_fixture.hpp"
#include "transfer/file_chunk.hpp"
#include "transfer/file_names.hpp"

namespace quelbrin::transfer {
namespace {

using testing::TransferRig;

const std::string kId = "00112233445566778899aabbccddeeff";

std::string frame(const std::string& id_text, std::uint32_t index, const std::string& payload) {
  auto id = parse_id_hex(id_text);
  auto bytes = build_chunk(*id, index, std::span<const std::uint8_t>(
                                           reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  return std::string(bytes.begin(), bytes.end());
}

Json offer(const std::string& id, const Json& size, const std::string& name = "rapor.pdf") {
  return Json{{"t", "file_offer"}, {"id", id}, {"name", name}, {"size", size}};
}

class FileReceive : public TransferRig {
 protected:
  ManualClock clock;
};

TEST_F(FileReceive, OfferChunksAndDoneKeepTheFileWithProgressEveryHalfMebibyte) {
  auto s = make_state(clock);
  const std::string a(300 * 1024, 'a');
  const std::string b(300 * 1024, 'b');
  text(*s, offer(kId, a.size() + b.size()));
  raw(*s, true, frame(kId, 0, a));
  raw(*s, true, frame(kId, 1, b));
  text(*s, Json{{"t", "file_done"}, {"id", kId}});

  const auto path = folder() / "rapor.pdf";
  EXPECT_EQ(quelbrin::testing::read_file(path), a + b);
  auto texts = channel->sent_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], R"({"id":")" + kId + R"(","t":"file_accept"})");
  // The second chunk passes 512 KiB and also reaches the size: one report.
  EXPECT_EQ(texts[1], R"({"id":")" + kId + R"(","received":614400,"t":"file_progress"})");
  EXPECT_EQ(phases(), (std::vector<std::string>{"receiving", "progress", "received"}));
  auto ev = events();
  EXPECT_EQ(ev[0], (Json{{"viewerId", "viewer-1"}, {"phase", "receiving"}, {"id", kId}, {"name", "rapor.pdf"},
                         {"size", 614400}, {"path", path.string()}}));
  EXPECT_EQ(ev[1], (Json{{"viewerId", "viewer-1"}, {"phase", "progress"}, {"id", kId}, {"received", 614400},
                         {"size", 614400}, {"direction", "in"}}));
  EXPECT_EQ(ev[2]["received"], 614400);
  EXPECT_EQ(ev[2]["path"], path.string());
}

TEST_F(FileReceive, RefusedOffersAnswerWithTheirReasonAndChangeNothing) {
  struct Case {
    Json id;
    Json size;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {std::string(31, 'a'), 10, "bad_id"},
      {std::string(33, 'a'), 10, "bad_id"},
      {"0011223344556677889900aabbccddeg", 10, "bad_id"},
      {5, 10, "bad_id"},
      {std::string(31, 'a'), 0, "bad_id"},  // the id is checked first
      {kId, 0, "too_large"},
      {kId, 209715201, "too_large"},
      {kId, -5, "too_large"},
      {kId, 1.5, "too_large"},
      {kId, "12", "too_large"},
  };
  auto s = make_state(clock);
  for (const auto& c : cases) {
    Json o = offer("", c.size);
    o["id"] = c.id;
    text(*s, o);
    auto sent = channel->sent_json().back();
    const Json echoed = c.id.is_string() ? c.id : Json("");
    EXPECT_EQ(sent, (Json{{"t", "file_reject"}, {"id", echoed}, {"reason", c.reason}})) << o.dump();
  }
  Json no_size = offer(kId, 0);
  no_size.erase("size");
  text(*s, no_size);
  EXPECT_EQ(channel->sent_json().back()["reason"], "too_large");
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(FileReceive, LargestSizeIsAccepted) {
  auto s = make_state(clock);
  text(*s, offer(kId, 209715200));
  EXPECT_EQ(channel->sent_json().back(), (Json{{"t", "file_accept"}, {"id", kId}}));
  text(*s, Json{{"t", "file_done"}, {"id", kId}});
  EXPECT_EQ(phases(), (std::vector<std::string>{"receiving", "error"}));
  EXPECT_FALSE(std::filesystem::exists(folder() / "rapor.pdf"));
}

// An offer may write its id in either case; its end, in the form it was offered in or in
// the lower case the agent writes, ends that transfer, and the next offer is taken.
TEST_F(FileReceive, AnUpperCaseIdIsOneTransferWhicheverFormItsDoneUses) {
  const std::string upper = "00112233445566778899AABBCCDDEEFF";
  for (const std::string& done_id : {upper, kId, std::string("00112233445566778899aAbBcCdDeEfF")}) {
    SCOPED_TRACE(done_id);
    shell->events.clear();
    auto s = make_state(clock);
    text(*s, offer(upper, 3, "büyük.txt"));
    EXPECT_EQ(channel->sent_json().back(), (Json{{"t", "file_accept"}, {"id", upper}}));
    raw(*s, true, frame(kId, 0, "abc"));
    EXPECT_EQ(channel->sent_json().back(), (Json{{"t", "file_progress"}, {"id", kId}, {"received", 3}}));
    text(*s, Json{{"t", "file_done"}, {"id", done_id}});
    EXPECT_EQ(phases(), (std::vector<std::string>{"receiving", "progress", "received"}));
    EXPECT_EQ(quelbrin::testing::read_file(folder() / "büyük.txt"), "abc");
    text(*s, offer("ffeeddccbbaa99887766554433221100", 1, "next.txt"));
    EXPECT_EQ(channel->sent_json().back()["t"], "file_accept");
    std::filesystem::remove_all(folder());
  }
}

TEST_F(FileReceive, SecondOfferIsBusyAndTheFirstGoesOn) {
  auto s = make_state(clock);
  text(*s, offer(kId, 3));
  const std::string other = "ffeeddccbbaa99887766554433221100";
  text(*s, offer(other, 3, "b.txt"));
  EXPECT_EQ(channel->sent_json().back(), (Json{{"t", "file_reject"}, {"id", other}, {"reason", "busy"}}));
  raw(*s, true, frame(kId, 0, "xyz"));
  text(*s, Json{{"t", "file_done"}, {"id", kId}});
  EXPECT_EQ(quelbrin::testing::read_file(folder() / "rapor.pdf"), "xyz");
  EXPECT_FALSE(std::filesystem::exists(folder() / "b.txt"));
}

TEST_F(FileReceive, StrayFramesAreIgnored) {
  auto s = make_state(clock);
  raw(*s, true, frame(kId, 0, "no transfer yet"));
  text(*s, offer(kId, 4));
  const std::size_t after_accept = channel->text_count();
  raw(*s, true, std::string(19, '\0'));                                     // shorter than the header
  raw(*s, true, frame("ffeeddccbbaa99887766554433221100", 0, "other id"));  // another transfer
  raw(*s, true, frame(kId, 0, "abcd"));
  EXPECT_EQ(channel->text_count(), after_accept + 1);  // the progress of the real chunk only
  text(*s, Json{{"t", "file_done"}, {"id", kId}});
  EXPECT_EQ(quelbrin::testing::read_file(folder() / "rapor.pdf"), "abcd");
}

TEST_F(FileReceive, TooFewBytesAtDoneDeleteTheFileAndShowAnError) {
  auto s = make_state(clock);
  text(*s, offer(kId, 4, "short.bin"));
  raw(*s, true, frame(kId, 0, "ab"));
  text(*s, Json{{"t", "file_done"}, {"id", kId}});
  auto ev = events().back();
  EXPECT_EQ(ev["phase"], "error");
  EXPECT_EQ(ev["received"], 2);
  EXPECT_EQ(ev["size"], 4);
  EXPECT_TRUE(std::filesystem::is_empty(folder()));
}

// Bytes past the announced size could never end in a kept file; they are not written.
TEST_F(FileReceive, MoreThanTheAnnouncedSizeAbortsAtOnce) {
  auto s = make_state(clock);
  text(*s, offer(kId, 4, "short.bin"));
  raw(*s, true, frame(kId, 0, "abc"));
  raw(*s, true, frame(kId, 1, "de"));
  EXPECT_EQ(channel->sent_texts().back(),
            R"({"id":")" + kId + R"(","reason":"duyurulan boyut aşıldı","t":"file_abort"})");
  EXPECT_TRUE(std::filesystem::is_empty(folder()));
  raw(*s, true, frame(kId, 2, "f"));  // the slot is free again: ignored
  text(*s, offer("ffeeddccbbaa99887766554433221100", 1));
  EXPECT_EQ(channel->sent_texts().back(), R"({"id":"ffeeddccbbaa99887766554433221100","t":"file_accept"})");
}

// Chunks are numbered from 0 without a gap: one out of its place would give a file in the
// wrong order, or with a part twice, that still read as complete.
TEST_F(FileReceive, AChunkOutOfItsPlaceEndsTheTransferAndRemovesThePartialFile) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> indices;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"the second first", {1, 0}, "parça sırası bozuk (beklenen 0, gelen 1)"},
      {"a repeat", {0, 0}, "parça sırası bozuk (beklenen 1, gelen 0)"},
      {"a gap", {0, 1, 3}, "parça sırası bozuk (beklenen 2, gelen 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = make_state(clock);
    text(*s, offer(kId, 4 * 70000));
    for (std::uint32_t i : c.indices) raw(*s, true, frame(kId, i, std::string(70000, static_cast<char>('a' + i))));
    EXPECT_EQ(channel->sent_json().back(), (Json{{"t", "file_abort"}, {"id", kId}, {"reason", c.reason}}));
    EXPECT_TRUE(std::filesystem::is_empty(folder()));
    // What follows belongs to no transfer; the next offer is taken.
    const std::size_t sent = channel->text_count();
    raw(*s, true, std::string(100, 'z'));
    raw(*s, true, frame(kId, static_cast<std::uint32_t>(c.indices.size()), "late"));
    EXPECT_EQ(channel->text_count(), sent);
    text(*s, offer("ffeeddccbbaa99887766554433221100", 1));
    EXPECT_EQ(channel->sent_json().back()["t"], "file_accept");
    std::filesystem::remove_all(folder());
  }
}

// The data channel may hand a message above 64 KiB over in pieces: the header comes with
// the first, the rest follow without one.
TEST_F(FileReceive, AFullChunkDeliveredInPiecesIsReassembled) {
  auto s = make_state(clock);
  std::string content(2 * 131072 + 10, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  text(*s, offer(kId, content.size()));
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::string whole = frame(kId, i, content.substr(i * 131072, 131072));
    if (whole.size() <= 66560) {
      raw(*s, true, whole);
      continue;
    }
    raw(*s, true, whole.substr(0, 66560));
    raw(*s, true, whole.substr(66560));
  }
  text(*s, Json{{"t", "file_done"}, {"id", kId}});
  EXPECT_EQ(events().back()["phase"], "received");
  EXPECT_TRUE(quelbrin::testing::read_file(folder() / "rapor.pdf") == content) << "the bytes arrive unchanged";
}

TEST_F(FileReceive, HeaderlessFramesOutsideASplitChunkAreIgnored) {
  struct Case {
    const char* what;
    std::vector<std::string> frames;  // after the offer
    std::size_t kept;
  };
  const std::string big(70000, 'x');
  const std::vector<Case> cases = {
      // A small chunk is a whole message: nothing continues it.
      {"after a small chunk", {frame(kId, 0, "abcd"), std::string(30, 'y')}, 4},
      // A piece below 64 KiB ends the split message.
      {"after the last piece", {frame(kId, 0, big), std::string(100, 'y'), std::string(10, 'z')}, 70100},
      // A chunk holds at most 128 KiB of payload.
      {"beyond the chunk's room", {frame(kId, 0, big), std::string(70000, 'y')}, 70000},
      {"a full chunk", {frame(kId, 0, std::string(131072, 'x')), std::string(10, 'y')}, 131072},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = make_state(clock);
    text(*s, offer(kId, 300000));
    for (const auto& f : c.frames) raw(*s, true, f);
    EXPECT_EQ(std::filesystem::file_size(folder() / "rapor.pdf"), c.kept);
    s.reset();
    std::filesystem::remove_all(folder());
  }
}

TEST_F(FileReceive, CloseDeletesThePartialFileAndTellsTheViewerAndTheWindow) {
  auto s = make_state(clock);
  text(*s, offer(kId, 100));
  raw(*s, true, frame(kId, 0, "partial"));
  ASSERT_TRUE(std::filesystem::exists(folder() / "rapor.pdf"));
  run([&]() -> boost::asio::awaitable<void> { co_await s->abort_all("session_closed"); });
  EXPECT_FALSE(std::filesystem::exists(folder() / "rapor.pdf"));
  EXPECT_EQ(channel->sent_texts().back(), R"({"id":")" + kId + R"(","reason":"session_closed","t":"file_abort"})");
  // The window showed the file coming in: it must not go on showing that.
  EXPECT_EQ(events().back(),
            (Json{{"viewerId", "viewer-1"}, {"phase", "aborted"}, {"id", kId}, {"reason", "session_closed"}}));
  // Nothing under way: nothing to say.
  const std::size_t sent = channel->text_count();
  const std::size_t told = events().size();
  run([&]() -> boost::asio::awaitable<void> { co_await s->abort_all("session_closed"); });
  EXPECT_EQ(channel->text_count(), sent);
  EXPECT_EQ(events().size(), told);
  // A new offer is taken again.
  text(*s, offer(kId, 1));
  EXPECT_EQ(channel->sent_json().back()["t"], "file_accept");
}

TEST_F(FileReceive, ViewerAbortDeletesThePartialFile) {
  auto s = make_state(clock);
  text(*s, offer(kId, 100));
  raw(*s, true, frame(kId, 0, "partial"));
  const std::size_t sent = channel->text_count();
  text(*s, Json{{"t", "file_abort"}, {"id", "anything"}});
  EXPECT_FALSE(std::filesystem::exists(folder() / "rapor.pdf"));
  EXPECT_EQ(channel->text_count(), sent);
  EXPECT_EQ(events().back(),
            (Json{{"viewerId", "viewer-1"}, {"phase", "aborted"}, {"id", "anything"}, {"reason", nullptr}}));
}

TEST_F(FileReceive, MalformedTextMessagesLeaveNoTrace) {
  auto s = make_state(clock);
  for (const std::string& bad : {std::string("\xff\xfe"), std::string("{not json"), std::string("[1,2]"),
                                std::string(R"({"id":"x"})"), std::string(R"({"t":5})"),
                                std::string(R"({"t":"File_Offer","id":"00112233445566778899aabbccddeeff","size":1})"),
                                std::string(R"({"t":"file-offer","id":"00112233445566778899aabbccddeeff","size":1})"),
                                std::string(4000, '[')}) {
    raw(*s, false, bad);
  }
  EXPECT_EQ(channel->text_count(), 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(FileReceive, WithoutAWindowFilesStillArrive) {
  auto s = make_state(clock, false);
  text(*s, offer(kId, 2));
  raw(*s, true, frame(kId, 0, "ok"));
  text(*s, Json{{"t", "file_done"}, {"id", kId}});
  EXPECT_EQ(quelbrin::testing::read_file(folder() / "rapor.pdf"), "ok");
  EXPECT_TRUE(shell->events.empty());
}

TEST_F(FileReceive, AnUnusableFolderRefusesWithTheSystemText) {
  quelbrin::testing::write_file(home.path() / "Downloads", "a file where the folder should be");
  auto s = make_state(clock);
  text(*s, offer(kId, 2));
  auto sent = channel->sent_json().back();
  EXPECT_EQ(sent["t"], "file_reject");
  EXPECT_NE(sent["reason"].get<std::string>().find("(os error "), std::string::npos) << sent.dump();
}

TEST_F(FileReceive, ALinkPlacedAtAFreeNameTakesTheNameAndIsNotFollowed) {
  std::filesystem::create_directories(folder());
  const auto outside = home.path() / "outside.txt";
  std::filesystem::create_symlink(outside, folder() / "rapor.pdf");  // dangling
  auto s = make_state(clock);
  text(*s, offer(kId, 2));
  EXPECT_EQ(channel->sent_json().back(), (Json{{"t", "file_accept"}, {"id", kId}}));
  raw(*s, true, frame(kId, 0, "ok"));
  text(*s, Json{{"t", "file_done"}, {"id", kId}});
  EXPECT_EQ(quelbrin::testing::read_file(folder() / "rapor (1).pdf"), "ok");
  EXPECT_TRUE(std::filesystem::is_symlink(folder() / "rapor.pdf"));
  EXPECT_FALSE(std::filesystem::exists(outside));
}

// A chunk of another transfer the channel knows (here one refused as busy) is that
// transfer's, even where a piece of a split chunk would fit.
TEST_F(FileReceive, AFrameOfAnotherKnownTransferIsNeverAPieceOfTheCurrentChunk) {
  auto s = make_state(clock);
  text(*s, offer(kId, 300000));
  const std::string other = "ffeeddccbbaa99887766554433221100";
  text(*s, offer(other, 10, "b.txt"));
  raw(*s, true, frame(kId, 0, std::string(70000, 'x')));
  raw(*s, true, frame(other, 0, "not ours"));
  EXPECT_EQ(std::filesystem::file_size(folder() / "rapor.pdf"), 70000u);
  // A whole message came between: the split one had ended before it.
  raw(*s, true, std::string(100, 'y'));
  EXPECT_EQ(std::filesystem::file_size(folder() / "rapor.pdf"), 70000u);
  raw(*s, true, frame(kId, 1, "z"));
  EXPECT_EQ(std::filesystem::file_size(folder() / "rapor.pdf"), 70001u);
}

// The write goes to the blocking pool: the runtime's own threads stay free meanwhile, and
// the next message waits for it.
TEST_F(FileReceive, ChunkWritesRunOnTheBlockingPoolInOrder) {
  auto s = make_state(clock);
  text(*s, offer(kId, 6));
  std::promise<void> held;
  std::promise<void> release;
  rt.post_blocking(BlockingKind::Local, [&, go = release.get_future().share()] {
    held.set_value();
    go.wait();
  });
  held.get_future().wait();
  auto inbox = std::make_shared<webrtc::ChannelInbox>(rt.executor());
  inbox->set_handler([s](const webrtc::ChannelMessage& m) -> boost::asio::awaitable<void> { co_await s->handle_message(m); });
  inbox->mark_open();
  inbox->deliver({true, frame(kId, 0, "abc")});
  inbox->deliver({true, frame(kId, 1, "def")});
  bool io_free = false;
  run([&]() -> boost::asio::awaitable<void> {
    io_free = true;
    co_return;
  });
  EXPECT_TRUE(io_free);
  EXPECT_FALSE(webrtc::testing::eventually([&] { return std::filesystem::file_size(folder() / "rapor.pdf") > 0; },
                                            std::chrono::seconds(1)))
      << "written on a runtime thread";
  release.set_value();
  ASSERT_TRUE(webrtc::testing::eventually([&] { return std::filesystem::file_size(folder() / "rapor.pdf") == 6; }));
  EXPECT_EQ(quelbrin::testing::read_file(folder() / "rapor.pdf"), "abcdef");
  inbox->mark_closed();
}

// ---- names ------------------------------------------------------------------------------

TEST(FileNames, SanitizeKeepsOnePlainComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"..\\..\\x.exe", "x.exe"},
      {"dir/sub/x.exe", "x.exe"},
      {"/etc/passwd", "passwd"},
      {"C:\\Windows\\notepad.exe", "notepad.exe"},
      {"C:evil.txt", "evil.txt"},
      {"rapor<1>.pdf", "rapor_1_.pdf"},
      {"a\"b*c:d?e|f", "a_b_c_d_e_f"},
      {"tab\there\x7f", "tab_here_"},
      {"c1\xc2\x85z", "c1_z"},
      {"  spaced .name. ", "  spaced .name. "},
      {"şirket raporu.pdf", "şirket raporu.pdf"},
      // Format characters draw nothing; the bidirectional ones reorder what follows.
      {"rtl\u202etxt.exe", "rtl_txt.exe"},
      {"\u2066a\u2067b\u2068c\u2069.pdf", "_a_b_c_.pdf"},
      {"\u202a\u202b\u202c\u202d.txt", "____.txt"},
      {"zero\u200bwidth\u200f\u2060\ufeff.txt", "zero_width___.txt"},
      {"soft\u00adhyphen\U000e0041.txt", "soft_hyphen_.txt"},
      {"👍 ğ é.txt", "👍 ğ é.txt"},
      {"..", "file"},
      {".", "file"},
      {"a/..", "file"},
      {"", "file"},
      {"dir/", "dir"},
      {"C:", "file"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
}

TEST(FileNames, UniquePathsCountUpThenFallBackToRandomDigits) {
  quelbrin::testing::ScratchDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.txt", "a (1).txt"},
      {"README", "README (1)"},
      {".env", ".env (1)"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {"dot.", "dot (1)."},
  };
  for (const auto& [name, next] : cases) {
    EXPECT_EQ(unique_file_path(dir.path(), name), dir / name);
    quelbrin::testing::write_file(dir / name, "x");
    EXPECT_EQ(unique_file_path(dir.path(), name), dir / next) << name;
  }
  for (int n = 1; n <= 999; ++n) quelbrin::testing::write_file(dir / ("a (" + std::to_string(n) + ").txt"), "x");
  const std::string fallback = unique_file_path(dir.path(), "a.txt").filename().string();
  ASSERT_EQ(fallback.size(), std::string("a-12345678.txt").size()) << fallback;
  EXPECT_EQ(fallback.substr(0, 2), "a-");
  EXPECT_EQ(fallback.substr(10), ".txt");
  EXPECT_EQ(fallback.substr(2, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << fallback;
}

TEST(FileNames, ReceiveFolderFollowsTheEnvironment) {
  ::setenv("USERPROFILE", "/profile", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(receive_folder(), std::filesystem::path("/profile/Downloads/Quelbrin"));
  ::setenv("USERPROFILE", "", 1);
  EXPECT_EQ(receive_folder(), std::filesystem::path("Downloads/Quelbrin"));
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(receive_folder(), std::filesystem::path("/home/u/Downloads/Quelbrin"));
  ::unsetenv("HOME");
  EXPECT_EQ(receive_folder(), std::filesystem::path("./Downloads/Quelbrin"));
}

TEST(FileChunk, FrameLayoutAndIdText) {
  auto id = parse_id_hex("000102030405060708090A0B0C0D0E0F");
  ASSERT_TRUE(id);
  EXPECT_EQ(id_hex(*id), "000102030405060708090a0b0c0d0e0f");
  const std::uint8_t payload[] = {0xaa, 0xbb};
  auto bytes = build_chunk(*id, 0x01020304, payload);
  ASSERT_EQ(bytes.size(), 22u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 16, bytes.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 0xaa, 0xbb}));
  // The parsed chunk views the frame: the frame outlives it.
  const std::string frame(bytes.begin(), bytes.end());
  auto parsed = parse_chunk(frame);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, *id);
  EXPECT_EQ(parsed->index, 0x01020304u);
  EXPECT_EQ(parsed->payload, "\xaa\xbb");
}

}  // namespace
}  // namespace quelbrin::transfer
