#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "encode/encoder.hpp"
#include "encode/mf.hpp"
#include "platform/fake/h264_transform.hpp"
#include "support/bgra.hpp"
#include "support/scratch.hpp"

namespace quelbrin::encode {
namespace {

using platform::CodecProperty;
using platform::TransformAttribute;
using platform::fake::TransformState;
using Bytes = std::vector<std::uint8_t>;
namespace ev = platform::transform_event;

struct Fixture {
  std::shared_ptr<TransformState> state = std::make_shared<TransformState>();
  ManualClock clock;

  MfEncoderPtr open(bool hardware, std::uint32_t w = 4, std::uint32_t h = 2, std::uint32_t fps = 60,
                    std::uint32_t bitrate = 5'000'000) {
    auto e = mf_set_media_types(std::make_unique<platform::fake::ScriptedTransform>(state), hardware, clock, w, h,
                                fps, bitrate);
    EXPECT_TRUE(e.ok()) << e.error();
    return e ? std::move(*e) : nullptr;
  }
};

TEST(MfAnnexB, StartCodeStreamPassesAndLengthPrefixesAreRewritten) {
  struct Case {
    const char* name;
    H264Framing framing;
    Bytes in;
    Bytes want;
  };
  Bytes unit256(4 + 256, 0xAB);
  unit256[0] = 0, unit256[1] = 0, unit256[2] = 1, unit256[3] = 0;
  Bytes unit256_out(4 + 256, 0xAB);
  unit256_out[0] = 0, unit256_out[1] = 0, unit256_out[2] = 0, unit256_out[3] = 1;
  const std::vector<Case> cases = {
      {"annex-b unchanged", H264Framing::AnnexB, {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68}, {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68}},
      {"two units", H264Framing::LengthPrefixed,
       {0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 3, 6, 7, 8},
       {0, 0, 0, 1, 1, 2, 3, 4, 5, 0, 0, 0, 1, 6, 7, 8}},
      {"unit cut short is dropped", H264Framing::LengthPrefixed, {0, 0, 0, 2, 9, 9, 0, 0, 0, 9, 1}, {0, 0, 0, 1, 9, 9}},
      {"zero length stops", H264Framing::LengthPrefixed, {0, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 1, 8}, {0, 0, 0, 1, 7}},
      // A one-byte unit's prefix looks like a 4-byte start code; the framing is known, so
      // it is still rewritten.
      {"one-byte unit", H264Framing::LengthPrefixed, {0, 0, 0, 1, 0x65}, {0, 0, 0, 1, 0x65}},
      {"256-byte unit looks like 3-byte start code", H264Framing::LengthPrefixed, unit256, unit256_out},
      {"nothing readable stays as is", H264Framing::LengthPrefixed, {0, 0, 0, 9, 1}, {0, 0, 0, 9, 1}},
      {"empty", H264Framing::LengthPrefixed, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(to_annex_b(c.in, c.framing), c.want) << c.name;
}

TEST(MfValues, MaxBitrateAndErrorText) {
  EXPECT_EQ(mf_max_bitrate(5'000'000), 8'000'000u);
  EXPECT_EQ(mf_max_bitrate(3'000'000), 6'000'000u);
  EXPECT_EQ(mf_max_bitrate(4'294'967'295u), 8'000'000u);
  EXPECT_EQ(hresult_text({0xC00D6D61, "The stream format has changed."}), "The stream format has changed. (0xC00D6D61)");
  EXPECT_EQ(hresult_text({0x8000FFFF, ""}), "0x8000FFFF");
}

TEST(MfSetUp, SoftwareTransformGetsTypesPropertiesAndStreamStart) {
  Fixture f;
  f.state->stream_info = {0, 1234};
  MfEncoderPtr e = f.open(false, 1920, 1080, 60, 3'000'000);
  ASSERT_TRUE(e);
  EXPECT_EQ(f.state->attributes_set, (std::vector<std::pair<TransformAttribute, std::uint32_t>>{
                                         {TransformAttribute::LowLatency, 1}}));
  platform::VideoMediaType out;
  out.subtype = platform::VideoSubtype::H264;
  out.frame_size = (1920ull << 32) | 1080;
  out.frame_rate = (60ull << 32) | 1;
  out.avg_bitrate = 3'000'000;
  out.interlace_mode = 2;
  out.mpeg2_profile = 77;
  platform::VideoMediaType in;
  in.subtype = platform::VideoSubtype::NV12;
  in.frame_size = out.frame_size;
  in.frame_rate = out.frame_rate;
  EXPECT_EQ(f.state->output_types, std::vector{out});
  EXPECT_EQ(f.state->input_types, std::vector{in});
  EXPECT_EQ(f.state->codec_values, (std::vector<std::pair<CodecProperty, std::uint32_t>>{
                                       {CodecProperty::RateControlMode, 4},
                                       {CodecProperty::MeanBitRate, 3'000'000},
                                       {CodecProperty::MaxBitRate, 6'000'000},
                                       {CodecProperty::LowLatency, 1},
                                       {CodecProperty::DefaultBPictureCount, 0},
                                       {CodecProperty::RealTime, 1},
                                       {CodecProperty::MaxNumRefFrame, 1},
                                       {CodecProperty::QualityVsSpeed, 40},
                                   }));
  EXPECT_EQ(f.state->messages, (std::vector{platform::TransformMessage::BeginStreaming,
                                            platform::TransformMessage::StartOfStream}));
  for (const std::string& call : f.state->calls) {
    EXPECT_NE(call, "get_attribute") << "a software transform is never asked about async";
    EXPECT_NE(call, "event_generator");
  }
}

TEST(MfSetUp, HardwareUnlocksAsyncOnlyWhenItIsAsync) {
  struct Case {
    std::optional<std::uint32_t> async;
    bool unlock_fails;
    bool has_events;
    bool want_unlock_call, want_event_generator;
  };
  for (const Case& c : {Case{1, false, true, true, true}, Case{1, true, true, false, true}, Case{0, false, true, false, false},
                        Case{std::nullopt, false, true, false, false}, Case{1, false, false, true, true}}) {
    Fixture f;
    f.state->async_attribute = c.async;
    f.state->has_event_generator = c.has_events;
    if (c.unlock_fails) f.state->failing["set_attribute"] = {0x80004005, "Unspecified error"};
    MfEncoderPtr e = f.open(true);
    ASSERT_TRUE(e);
    bool unlocked = false, asked_events = false;
    for (const auto& [attribute, value] : f.state->attributes_set) {
      unlocked |= attribute == TransformAttribute::AsyncUnlock && value == 1;
    }
    for (const std::string& call : f.state->calls) asked_events |= call == "event_generator";
    EXPECT_EQ(unlocked, c.want_unlock_call);
    EXPECT_EQ(asked_events, c.want_event_generator);
    EXPECT_EQ(f.state->codec_values.back(), std::make_pair(CodecProperty::QualityVsSpeed, 50u));
  }
}

TEST(MfSetUp, FailuresThatMatterReleaseTheTransformOthersAreIgnored) {
  for (const char* call : {"set_output_type", "set_input_type", "begin_streaming", "start_of_stream",
                           "get_output_stream_info"}) {
    Fixture f;
    f.state->failing[call] = {0xC00D36B4, "The data specified for the media type is invalid."};
    auto e = mf_set_media_types(std::make_unique<platform::fake::ScriptedTransform>(f.state), false, f.clock, 64,
                                64, 30, 5'000'000);
    ASSERT_FALSE(e.ok()) << call;
    EXPECT_EQ(e.error(), "The data specified for the media type is invalid. (0xC00D36B4)") << call;
    EXPECT_TRUE(f.state->released) << call;
  }
  for (const char* call : {"set_attribute", "set_value", "get_attribute"}) {
    Fixture f;
    f.state->failing[call] = {0x80004005, "Unspecified error"};
    EXPECT_TRUE(f.open(true)) << call;
  }
  Fixture no_api;
  no_api.state->has_codec_api = false;
  EXPECT_TRUE(no_api.open(false));
  EXPECT_TRUE(no_api.state->codec_values.empty());
}

TEST(MfEncode, ConvertsToNv12WithThePrecisionOfTheTransformKind) {
  struct Case {
    bool hardware;
    std::uint8_t r, g, b, y, cb, cr;
  };
  for (const Case& c : {Case{true, 255, 0, 0, 63, 102, 240}, Case{false, 255, 0, 0, 62, 102, 240},
                        Case{true, 255, 255, 255, 235, 128, 128}, Case{false, 0, 0, 0, 16, 128, 128}}) {
    Fixture f;
    f.state->async_attribute = 0;
    MfEncoderPtr e = f.open(c.hardware, 4, 2);
    ASSERT_TRUE(e);
    ASSERT_TRUE(mf_encode(*e, 4, 2, testing::solid_bgra(4, 2, c.r, c.g, c.b), false).ok());
    ASSERT_EQ(f.state->inputs.size(), 1u);
    const platform::MediaBuffer& b = f.state->inputs[0].buffers.at(0);
    EXPECT_EQ(b.current_length, 12u);
    const Bytes want{c.y, c.y, c.y, c.y, c.y, c.y, c.y, c.y, c.cb, c.cr, c.cb, c.cr};
    EXPECT_EQ(Bytes(b.bytes.begin(), b.bytes.begin() + 12), want) << "hardware " << c.hardware;
  }
}

TEST(MfEncode, ARepeatIsGivenTheLastConversionAgainButNeverAfterAFailedCall) {
  Fixture f;
  f.state->async_attribute = 0;
  MfEncoderPtr e = f.open(false, 4, 2);
  ASSERT_TRUE(e);
  // The flag vouches for the pixels; handed other ones, the luma that goes in shows whether
  // they were converted.
  const Bytes black = testing::solid_bgra(4, 2, 0, 0, 0), red = testing::solid_bgra(4, 2, 255, 0, 0);
  auto luma_in = [&] { return f.state->inputs.back().buffers.at(0).bytes.at(0); };
  ASSERT_TRUE(mf_encode(*e, 4, 2, black, false, true).ok());
  EXPECT_EQ(luma_in(), 16) << "a new encoder has nothing to reuse";
  ASSERT_TRUE(mf_encode(*e, 4, 2, red, false, true).ok());
  EXPECT_EQ(luma_in(), 16) << "the repeat reuses the last conversion";
  ASSERT_TRUE(mf_encode(*e, 4, 2, red, false, false).ok());
  EXPECT_EQ(luma_in(), 62);
  EXPECT_EQ(f.state->inputs.size(), 3u) << "every call gives the transform a frame";

  f.state->failing["process_input"] = {0x80070057, "The parameter is incorrect."};
  ASSERT_FALSE(mf_encode(*e, 4, 2, red, false, true).ok());
  f.state->failing.erase("process_input");
  ASSERT_TRUE(mf_encode(*e, 4, 2, black, false, true).ok());
  EXPECT_EQ(luma_in(), 16) << "after a failed call the frame is converted again";
}

TEST(MfEncode, SamplesCarryTimesAtTheFrameRate) {
  Fixture f;
  MfEncoderPtr e = f.open(false, 4, 2, 60);
  ASSERT_TRUE(e);
  const Bytes px = testing::solid_bgra(4, 2, 1, 2, 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mf_encode(*e, 4, 2, px, false).ok());
  ASSERT_EQ(f.state->inputs.size(), 3u);
  const std::uint64_t want[] = {0, 166'666, 333'332};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.state->inputs[i].time, want[i]);
    EXPECT_EQ(f.state->inputs[i].duration, 166'666u);
  }
  Fixture zero_rate;
  EXPECT_FALSE(mf_set_media_types(std::make_unique<platform::fake::ScriptedTransform>(zero_rate.state), false,
                                  zero_rate.clock, 4, 2, 0, 5'000'000)
                   .ok());
}

TEST(MfEncode, SynchronousTransformDrainsEveryOutputOfTheCall) {
  Fixture f;
  f.state->stream_info = {0, 0};  // the caller's buffers are then 1 byte
  MfEncoderPtr e = f.open(false);
  ASSERT_TRUE(e);
  f.state->outputs = {{{0, 0, 0, 1, 0x67}}, {{}, 0, true}, {{0, 0, 0, 1, 0x65, 0xAA}}};
  auto out = mf_encode(*e, 4, 2, testing::solid_bgra(4, 2, 0, 0, 0), true);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, (Bytes{0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x65, 0xAA}));
  EXPECT_EQ(f.state->offered_buffer_sizes, (std::vector<std::size_t>{1, 1, 1, 1}));
  EXPECT_EQ(f.state->codec_values.back(), std::make_pair(CodecProperty::ForceKeyFrame, 1u));

  // Nothing but a request for more input: empty bytes, not an error.
  auto quiet = mf_encode(*e, 4, 2, testing::solid_bgra(4, 2, 0, 0, 0), false);
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(quiet->empty());
}

TEST(MfEncode, TransformProvidingSamplesGetsNoBufferAndFailuresAreErrors) {
  Fixture f;
  f.state->stream_info = {platform::kOutputProvidesSamples, 4096};
  f.state->failing["set_value"] = {0x80004001, "Not implemented"};  // keyframe failure is ignored
  MfEncoderPtr e = f.open(false);
  ASSERT_TRUE(e);
  f.state->outputs = {{{0, 0, 1, 0x41}}, {{}, platform::hr::kStreamChange}};
  auto out = mf_encode(*e, 4, 2, testing::solid_bgra(4, 2, 0, 0, 0), true);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().find("(0xC00D6D61)"), std::string::npos) << out.error();
  EXPECT_EQ(f.state->offered_buffer_sizes, (std::vector<std::size_t>{0, 0}));

  f.state->failing["process_input"] = {0x80070057, "The parameter is incorrect."};
  auto refused = mf_encode(*e, 4, 2, testing::solid_bgra(4, 2, 0, 0, 0), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "The parameter is incorrect. (0x80070057)");
}

TEST(MfAsync, OutputArrivesOneCallLateAndOtherEventsAreSkipped) {
  Fixture f;
  f.state->async_attribute = 1;
  f.state->clock = &f.clock;
  MfEncoderPtr e = f.open(true);
  ASSERT_TRUE(e);
  const Bytes px = testing::solid_bgra(4, 2, 9, 9, 9);

  f.state->events = {ev::kNeedInput};
  auto first = mf_encode(*e, 4, 2, px, false);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(f.state->inputs.size(), 1u);

  f.state->events = {ev::kHaveOutput, 700, ev::kHaveOutput, ev::kNeedInput};
  f.state->outputs = {{{0, 0, 0, 1, 0x65}}, {{}, platform::hr::kNeedMoreInput}};
  auto second = mf_encode(*e, 4, 2, px, false);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, (Bytes{0, 0, 0, 1, 0x65}));
  EXPECT_EQ(f.state->inputs.size(), 2u);
  EXPECT_EQ(f.state->inputs[1].time, 166'666u);
}

TEST(MfAsync, WaitForInputRequestIsBounded) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> forever;
  };
  for (const Case& c : {Case{"no event comes", std::nullopt}, Case{"only unrelated events", 700u},
                        Case{"output but never an input request", ev::kHaveOutput}}) {
    Fixture f;
    f.state->async_attribute = 1;
    f.state->clock = &f.clock;
    f.state->events_then = c.forever;
    MfEncoderPtr e = f.open(true);
    ASSERT_TRUE(e);
    const auto start = f.clock.steady_now();
    auto out = mf_encode(*e, 4, 2, testing::solid_bgra(4, 2, 0, 0, 0), false);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_NE(out.error().find("(0x800705B4)"), std::string::npos) << c.name << ": " << out.error();
    EXPECT_LE(f.clock.steady_now() - start, kAsyncEventBound + f.state->per_event) << c.name;
    EXPECT_TRUE(f.state->inputs.empty()) << c.name;
    for (auto t : f.state->event_timeouts) EXPECT_LE(t, kAsyncEventBound) << c.name;
  }
}

TEST(MfBitrate, SetInPlaceOnlyWhenChangedAndRetriedAfterARefusal) {
  Fixture f;
  MfEncoderPtr e = f.open(false, 4, 2, 60, 5'000'000);
  ASSERT_TRUE(e);
  const std::size_t after_setup = f.state->codec_values.size();
  ASSERT_TRUE(mf_set_bitrate(*e, 5'000'000).ok());
  EXPECT_EQ(f.state->codec_values.size(), after_setup);

  f.state->failing["set_value"] = {0x80004005, "Unspecified error"};
  EXPECT_FALSE(mf_set_bitrate(*e, 4'000'000).ok());
  f.state->failing.clear();
  ASSERT_TRUE(mf_set_bitrate(*e, 4'000'000).ok());
  EXPECT_EQ(f.state->codec_values.back(), std::make_pair(CodecProperty::MeanBitRate, 4'000'000u));
  ASSERT_TRUE(mf_set_bitrate(*e, 4'000'000).ok());
  EXPECT_EQ(f.state->codec_values.size(), after_setup + 1);

  f.state->has_codec_api = false;
  EXPECT_TRUE(mf_set_bitrate(*e, 3'000'000).ok()) << "recorded as given without the interface";
}

TEST(MfOpen, StartupFailureIsSeenOnlyByTheFirstOpening) {
  platform::fake::MediaFoundation mf;
  mf.startup_result = {0x80004005, "Unspecified error"};
  std::once_flag once;
  auto first = start_media_foundation_once(mf, once);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "Unspecified error (0x80004005)");
  EXPECT_TRUE(start_media_foundation_once(mf, once).ok());
  EXPECT_EQ(mf.startups, 1);
}

TEST(MfOpen, HardwareSearchTakesTheFirstTransformThatActivates) {
  testing::LogCapture logs;
  platform::fake::MediaFoundation mf;
  ManualClock clock;
  auto good = std::make_shared<TransformState>();
  auto later = std::make_shared<TransformState>();
  mf.hardware = {std::nullopt, std::shared_ptr<TransformState>{}, good, later};
  auto e = open_mf_hardware_encoder(mf, clock, 64, 64, 30, 5'000'000);
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(good->output_types.empty());
  EXPECT_TRUE(later->calls.empty());
  EXPECT_NE(logs.take().find("INFO  quelbrin_agent_lib::encode::mf] encode: donanım H.264 MFT (64x64, 5000 kbps)\n"),
            std::string::npos);

  auto broken = std::make_shared<TransformState>();
  broken->failing["set_output_type"] = {0xC00D36B4, "invalid"};
  mf.hardware = {broken};
  EXPECT_FALSE(open_mf_hardware_encoder(mf, clock, 64, 64, 30, 5'000'000).has_value());
  EXPECT_TRUE(broken->released);
  EXPECT_NE(logs.take().find("WARN  quelbrin_agent_lib::encode::mf] donanım MFT kurulumu başarısız (invalid "
                             "(0xC00D36B4)) — yazılım MFT'ye düş\n"),
            std::string::npos);

  mf.hardware = {};
  EXPECT_FALSE(open_mf_hardware_encoder(mf, clock, 64, 64, 30, 5'000'000).has_value());
  mf.enum_result = {0x80004005, "Unspecified error"};
  mf.hardware = {good};
  EXPECT_FALSE(open_mf_hardware_encoder(mf, clock, 64, 64, 30, 5'000'000).has_value());
  EXPECT_EQ(logs.take(), "") << "no hardware transform is not worth a line";
}

TEST(MfOpen, SoftwareTransformAnnouncesItselfBeforeSetUp) {
  testing::LogCapture logs;
  platform::fake::MediaFoundation mf;
  ManualClock clock;
  mf.software = std::make_shared<TransformState>();
  mf.software->failing["begin_streaming"] = {0x80004005, "Unspecified error"};
  auto failed = open_mf_software_encoder(mf, clock, 1280, 720, 60, 2'500'000);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Unspecified error (0x80004005)");
  EXPECT_NE(logs.take().find("encode: yazılım H.264 MFT (1280x720, 2500 kbps)\n"), std::string::npos);
  mf.software->failing.clear();
  EXPECT_TRUE(open_mf_software_encoder(mf, clock, 1280, 720, 60, 2'500'000).ok());
}

TEST(MfOpen, LinuxLayerHasNoHardwareTransformAndItsOwnSoftwareOne) {
  testing::LogCapture logs;
  platform::MediaFoundation& mf = platform::system_media_foundation();
  std::once_flag once;
  EXPECT_TRUE(start_media_foundation_once(mf, once).ok());
  EXPECT_FALSE(open_mf_hardware_encoder(64, 64, 30, 5'000'000).has_value());
  EXPECT_TRUE(open_mf_software_encoder(64, 64, 30, 5'000'000).ok());

  VideoEncoder enc = open_encoder(VideoCodec::H264, 64, 64, 30, 5'000'000);
  EXPECT_EQ(enc.effective_codec, VideoCodec::H264);
  EXPECT_TRUE(std::holds_alternative<MfEncoderPtr>(enc.backend));
  const std::string lines = logs.take();
  EXPECT_NE(lines.find("INFO  quelbrin_agent_lib::encode::mf] encode: yazılım H.264 MFT (64x64, 5000 kbps)\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("WARN"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("donanım"), std::string::npos) << "no hardware transform is not worth a line";
}

}  // namespace
}  // namespace quelbrin::encode
