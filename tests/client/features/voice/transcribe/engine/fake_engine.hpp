#pragma once

// A speech engine whose answers a test sets: it knows English, French and
// German by their primary subtag, answers `readiness` with `answer`
// (recording what it was asked) and transcribes nothing.
//
//   FakeEngine engine;
//   engine.answer.kind = SpeechReadiness::Kind::Ready;
//   auto ready = engine_readiness(engine, settings, {});

#include <string>
#include <utility>
#include <vector>

#include "client/features/voice/transcribe/engine/engine.hpp"

namespace nolvi::features::voice::transcribe::engine::test_support {

struct FakeEngine : SpeechEngine {
  SpeechReadiness answer;
  // Every (language, model) `readiness` was asked with.
  std::vector<std::pair<std::string, std::string>> asked;

  std::string_view name() const override { return "fake"; }
  bool needs_no_model() const override { return false; }
  std::optional<std::string> normalize_language(std::string_view tag) const override {
    const std::string_view primary = tag.substr(0, tag.find_first_of("-_"));
    for (std::string_view code : {"de", "en", "fr"})
      if (primary == code) return std::string(code);
    return std::nullopt;
  }
  std::vector<std::string> languages() const override { return {"de", "en", "fr"}; }
  SpeechReadiness readiness(std::string_view language, std::string_view model) override {
    asked.emplace_back(language, model);
    return answer;
  }
  void prepare_model(std::string_view) override {}
  bool download_model(std::string_view) override { return false; }
  std::optional<models::ModelState> detector_state() override { return std::nullopt; }
  bool download_detector() override { return false; }
  std::vector<ModelListing> models() override { return {}; }
  std::optional<std::string> model_digest(std::string_view) const override { return std::nullopt; }
  void set_model_listeners(models::Listeners) override {}
  bool exceeds_window(std::size_t) const override { return false; }
  std::optional<live::LiveStreams> live_streams() const override { return std::nullopt; }
  TranscribeResult transcribe(TranscribeRequest, TranscribeObserver&) override {
    return std::vector<TranscriptSegment>{};
  }
  void ensure_detector() override {}
  bool accepts_vocabulary() const override { return true; }
};

}  // namespace nolvi::features::voice::transcribe::engine::test_support
