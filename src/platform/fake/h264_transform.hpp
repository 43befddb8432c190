#pragma once
// Scripted H.264 transforms for tests: each call is recorded in a shared TransformState
// that outlives the transform, and its outcome comes from the script in the same state.
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/h264_transform.hpp"
#include "util/clock.hpp"

namespace quelbrin::platform::fake {

struct TransformState {
  // ---- script
  std::optional<std::uint32_t> async_attribute;   // nothing: the attribute read fails
  bool has_codec_api = true;
  bool has_event_generator = true;
  OutputStreamInfo stream_info{0, 4096};
  std::map<std::string, HResult> failing;          // call name -> its failure
  // What process_output gives, in order; once empty it asks for more input. An entry
  // with bytes is written into the caller's sample (or a new one when the transform
  // provides samples); an entry with a code fails with it.
  struct Output {
    std::vector<std::uint8_t> bytes;
    std::uint32_t code = 0;
    bool no_sample = false;  // success without a sample
  };
  std::deque<Output> outputs;
  std::deque<std::uint32_t> events;                // get_event results, in order
  std::optional<std::uint32_t> events_then;        // given forever once `events` is empty
  ManualClock* clock = nullptr;                    // advanced by every get_event
  Clock::Duration per_event{std::chrono::milliseconds(10)};

  // ---- record
  std::vector<std::pair<TransformAttribute, std::uint32_t>> attributes_set;
  std::vector<VideoMediaType> output_types, input_types;
  std::vector<std::pair<CodecProperty, std::uint32_t>> codec_values;
  std::vector<TransformMessage> messages;
  std::vector<MediaSample> inputs;
  std::vector<std::size_t> offered_buffer_sizes;   // max length of each caller sample
  std::vector<std::chrono::milliseconds> event_timeouts;
  std::vector<std::string> calls;                  // every call's name in order
  bool released = false;

  HResult outcome(const std::string& call) {
    calls.push_back(call);
    auto it = failing.find(call);
    return it == failing.end() ? HResult{} : it->second;
  }
};

class ScriptedCodecApi final : public CodecApi {
 public:
  explicit ScriptedCodecApi(std::shared_ptr<TransformState> s) : s_(std::move(s)) {}
  HResult set_value(CodecProperty property, std::uint32_t value) override {
    HResult r = s_->outcome("set_value");
    if (!r.failed()) s_->codec_values.emplace_back(property, value);
    return r;
  }

 private:
  std::shared_ptr<TransformState> s_;
};

class ScriptedEvents final : public TransformEvents {
 public:
  explicit ScriptedEvents(std::shared_ptr<TransformState> s) : s_(std::move(s)) {}
  HResult get_event(std::chrono::milliseconds timeout, std::uint32_t& event_type) override {
    s_->event_timeouts.push_back(timeout);
    if (s_->clock) s_->clock->advance(s_->per_event);
    if (HResult r = s_->outcome("get_event"); r.failed()) return r;
    if (!s_->events.empty()) {
      event_type = s_->events.front();
      s_->events.pop_front();
      return {};
    }
    if (s_->events_then) {
      event_type = *s_->events_then;
      return {};
    }
    return HResult{hr::kTimeout, "This operation returned because the timeout period expired."};
  }

 private:
  std::shared_ptr<TransformState> s_;
};

class ScriptedTransform final : public H264Transform {
 public:
  explicit ScriptedTransform(std::shared_ptr<TransformState> s) : s_(std::move(s)) {}
  ~ScriptedTransform() override { s_->released = true; }

  HResult get_attribute(TransformAttribute attribute, std::uint32_t& value) override {
    if (HResult r = s_->outcome("get_attribute"); r.failed()) return r;
    if (attribute != TransformAttribute::Async || !s_->async_attribute) return HResult{0xC00D36E6, "not found"};
    value = *s_->async_attribute;
    return {};
  }
  HResult set_attribute(TransformAttribute attribute, std::uint32_t value) override {
    HResult r = s_->outcome("set_attribute");
    if (!r.failed()) s_->attributes_set.emplace_back(attribute, value);
    return r;
  }
  HResult set_output_type(const VideoMediaType& type) override {
    s_->output_types.push_back(type);
    return s_->outcome("set_output_type");
  }
  HResult set_input_type(const VideoMediaType& type) override {
    s_->input_types.push_back(type);
    return s_->outcome("set_input_type");
  }
  std::unique_ptr<CodecApi> codec_api() override {
    s_->calls.push_back("codec_api");
    return s_->has_codec_api ? std::make_unique<ScriptedCodecApi>(s_) : nullptr;
  }
  std::unique_ptr<TransformEvents> event_generator() override {
    s_->calls.push_back("event_generator");
    return s_->has_event_generator ? std::make_unique<ScriptedEvents>(s_) : nullptr;
  }
  HResult process_message(TransformMessage message) override {
    s_->messages.push_back(message);
    return s_->outcome(message == TransformMessage::BeginStreaming ? "begin_streaming" : "start_of_stream");
  }
  HResult get_output_stream_info(OutputStreamInfo& info) override {
    if (HResult r = s_->outcome("get_output_stream_info"); r.failed()) return r;
    info = s_->stream_info;
    return {};
  }
  HResult process_input(const MediaSample& sample) override {
    if (HResult r = s_->outcome("process_input"); r.failed()) return r;
    s_->inputs.push_back(sample);
    return {};
  }
  HResult process_output(std::optional<MediaSample>& sample) override {
    s_->offered_buffer_sizes.push_back(sample && !sample->buffers.empty() ? sample->buffers[0].bytes.size() : 0);
    if (HResult r = s_->outcome("process_output"); r.failed()) return r;
    if (s_->outputs.empty()) return HResult{hr::kNeedMoreInput, "need more input"};
    TransformState::Output next = std::move(s_->outputs.front());
    s_->outputs.pop_front();
    if (next.code != 0) return HResult{next.code, "scripted failure"};
    if (next.no_sample) {
      sample.reset();
      return {};
    }
    if (!sample) sample.emplace();
    if (sample->buffers.empty()) sample->buffers.emplace_back();
    MediaBuffer& b = sample->buffers[0];
    if (b.bytes.size() < next.bytes.size()) b.bytes.resize(next.bytes.size());
    std::copy(next.bytes.begin(), next.bytes.end(), b.bytes.begin());
    b.current_length = next.bytes.size();
    return {};
  }

 private:
  std::shared_ptr<TransformState> s_;
};

class ScriptedActivation final : public TransformActivation {
 public:
  // No state: activation fails.
  explicit ScriptedActivation(std::shared_ptr<TransformState> s) : s_(std::move(s)) {}
  HResult activate(std::unique_ptr<H264Transform>& transform) override {
    if (!s_) return HResult{0x80004005, "Unspecified error"};
    transform = std::make_unique<ScriptedTransform>(s_);
    return {};
  }

 private:
  std::shared_ptr<TransformState> s_;
};

class MediaFoundation final : public platform::MediaFoundation {
 public:
  HResult startup_result;
  int startups = 0;
  HResult enum_result;
  // Each entry: null gives an empty slot, an activation without state fails to activate.
  std::vector<std::optional<std::shared_ptr<TransformState>>> hardware;
  std::shared_ptr<TransformState> software;  // null: creation fails with software_result
  HResult software_result{hr::kClassNotRegistered, "Class not registered"};

  HResult startup() override {
    ++startups;
    return startup_result;
  }
  HResult enum_hardware_h264_encoders(std::vector<std::unique_ptr<TransformActivation>>& found) override {
    if (enum_result.failed()) return enum_result;
    for (const auto& slot : hardware) {
      if (!slot) {
        found.emplace_back();
      } else {
        found.push_back(std::make_unique<ScriptedActivation>(*slot));
      }
    }
    return {};
  }
  HResult create_software_h264_encoder(std::unique_ptr<H264Transform>& transform) override {
    if (!software) return software_result;
    transform = std::make_unique<ScriptedTransform>(software);
    return {};
  }
};

}  // namespace quelbrin::platform::fake
