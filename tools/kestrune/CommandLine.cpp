/*
 * Builds the kestrune command line with CLI11 and runs the chosen command. run rejects an unknown
 * first word itself, then constructs Commands, whose constructor registers every subcommand with
 * its options bound to fields of that same object. CLI11 parses argv into those fields, and
 * dispatch finds the parsed subcommand, copies its settings and fills the optional fields through
 * given(). It then hands the settings to the matching run function. run maps failures to exit
 * statuses: 2 for usage errors, 141 when standard output was closed and 1 for everything else.
 */
#include "tools/kestrune/CommandLine.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "Kestrune/Core/Constants.hpp"
#include "tools/kestrune/CommandFailure.hpp"
#include "tools/kestrune/Completion.hpp"
#include "tools/kestrune/FileCommands.hpp"
#include "tools/kestrune/LiveCommands.hpp"
#include "tools/kestrune/ModelCommands.hpp"
#include "tools/kestrune/ServeCommand.hpp"
#include "tools/kestrune/ShardSelection.hpp"
#include "tools/kestrune/Version.hpp"

namespace kestrune::cli {

namespace {

constexpr const char* programDescription =
    "kestrune transcribes speech in audio files with Whisper models, writes text and subtitle "
    "files, detects the spoken language and converts Whisper checkpoints into model folders.";

// Each character goes through unsigned char, so bytes above 0x7F reach std::tolower as valid
// non-negative values.
std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "a,,b" gives "a", "" and "b". A trailing comma adds no empty part, and an empty text gives no
// parts at all.
std::vector<std::string> commaSeparated(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) parts.push_back(part);
  return parts;
}

// Accepts a language code ("de") or an English language name ("German")
// and leaves the code.
CLI::Validator languageValidator() {
  // The validator rewrites the value in place: "DE" becomes "de", and "German" becomes whatever
  // code Constants::languageCode returns for "german". An empty return means the value is
  // accepted; any other text becomes CLI11's error message. This is why it is attached with
  // transform() and not check().
  return CLI::Validator(
      [](std::string& value) -> std::string {
        const std::string lower = lowercase(value);
        if (Constants::isLanguageCode(lower)) {
          value = lower;
          return "";
        }
        if (const auto code = Constants::languageCode(lower)) {
          value = std::string(*code);
          return "";
        }
        return "unknown language \"" + value +
               "\"; use a code such as en, de or ja, or a name such as german";
      },
      "");
}

// With list set, every comma-separated part must be a choice. "srt,vtt" passes, while "srt,doc"
// names "doc" and lists every choice. An empty value gives no parts and fails with "needs a
// value". Without list, the whole value is compared as one part.
CLI::Validator choiceValidator(std::vector<std::string> choices, bool list) {
  return CLI::Validator(
      [choices, list](std::string& value) -> std::string {
        const auto parts = list ? commaSeparated(value) : std::vector<std::string>{value};
        for (const auto& part : parts) {
          if (std::find(choices.begin(), choices.end(), part) == choices.end()) {
            std::string known;
            for (const auto& choice : choices) known += (known.empty() ? "" : ", ") + choice;
            return "\"" + part + "\" is not one of " + known;
          }
        }
        if (parts.empty()) return "needs a value";
        return "";
      },
      "");
}

// A number of at least `low` (above it when `strict`), with a message that
// names the bound rather than the type's whole range.
CLI::Validator numberFrom(double low, bool strict) {
  // strtod must consume the whole text and give a finite value, so "3x", "" and "inf" are refused
  // before the bound is tested. With low 0, the strict form answers "0" with "must be above 0, not
  // 0", while the non-strict form accepts it.
  return CLI::Validator(
      [low, strict](std::string& value) -> std::string {
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        if (value.empty() || end == value.c_str() || *end != '\0' || !std::isfinite(number)) {
          return "\"" + value + "\" is not a number";
        }
        if (strict ? number > low : number >= low) return "";
        std::ostringstream bound;
        bound << low;
        return "must be " + std::string(strict ? "above " : "at least ") + bound.str() + ", not " +
               value;
      },
      "");
}

// Owns the CLI11 app and all the storage its options are bound to by reference, so one Commands
// object must live through both parse and dispatch. The subcommand pointers refer to apps owned by
// app and are set in the constructor.
struct Commands {
  CLI::App app{programDescription, "kestrune"};
  CLI::App* transcribe = nullptr;
  CLI::App* detect = nullptr;
  CLI::App* convert = nullptr;
  CLI::App* download = nullptr;
  CLI::App* models = nullptr;
  CLI::App* devices = nullptr;
  CLI::App* live = nullptr;
  CLI::App* help = nullptr;
  CLI::App* completion = nullptr;

  TranscribeSettings transcribeSettings;
  // These strings stay apart from the settings structs because dispatch turns them into optional
  // values through given(). This way a left-out option and an explicitly given one can be told
  // apart.
  std::string model, language, outputDir, outputFile, formats, prompt;
  std::string filesFrom, manifestFile, shard;
  uint64_t seed = 0;
  DetectLanguageSettings detectSettings;
  ConvertSettings convertSettings;
  DownloadSettings downloadSettings;
  ModelsSettings modelsSettings;
  LiveSettings liveSettings;
  // download and models share modelName, downloadBase, cacheDir and token, and live has its own
  // language string. Only one subcommand is parsed per run, so sharing a string never mixes two
  // commands' values.
  std::string modelName, downloadBase, cacheDir, token, liveLanguage, removeModel;
  uint32_t device = 0;
  double liveSeconds = 0;
  std::string helpTopic;
  std::string shell;
  CLI::App* serve = nullptr;
  ServeSettings serveSettings;

  Commands() {
    // A positive count sets both the minimum and the maximum, so CLI11 refuses a run with no
    // subcommand and a run with two.
    app.require_subcommand(1);
    app.set_version_flag("--version", versionText);
    app.footer(
        "Run `kestrune help` for the full manual, `kestrune COMMAND --help` for one command.");
    addTranscribe();
    addDetectLanguage();
    addConvert();
    addModelCommands();
    addLiveCommands();
    // serve is registered by addServeCommand, which binds its options to serveSettings; only the
    // returned pointer is kept here for dispatch.
    serve = addServeCommand(app, serveSettings);
    help = app.add_subcommand("help", "Print the full manual, or the help of one command.");
    help->add_option("command", helpTopic, "the command to explain")->type_name("COMMAND");
    completion = app.add_subcommand(
        "completion", "Print a shell completion script: source <(kestrune completion bash).");
    // Validated against a one-item choice list, so any shell name other than "bash" is a parse
    // error with status 2.
    completion->add_option("shell", shell, "the shell; only bash is supported")
        ->required()
        ->type_name("bash")
        ->check(choiceValidator({"bash"}, false));
  }

  // transcribe, detect-language and live all call this with the same model string. When the option
  // is absent, the KESTRUNE_MODEL environment variable can supply the value.
  CLI::Option* addModelOption(CLI::App* command, std::string& target) {
    return command
        ->add_option("-m,--model", target,
                     "model: a name (tiny, base.en, small, large-v3, large-v3-turbo, "
                     "distil-large-v3, ...) or hub repository (openai/whisper-small), fetched "
                     "and converted once; a checkpoint folder or .pt file, converted once; or a "
                     "model folder written by `kestrune convert`")
        ->envname("KESTRUNE_MODEL")
        ->type_name("MODEL");
  }

  void addTranscribe() {
    auto& s = transcribeSettings;
    transcribe = app.add_subcommand(
        "transcribe",
        "Transcribe audio files (any format FFmpeg reads, also from a pipe) and print their "
        "text, or one format of it; with --output-dir or --output write text, SubRip, WebVTT or "
        "JSON files.");
    transcribe
        ->add_option("files", s.files,
                     "audio files to transcribe; - reads standard input; with --recursive also "
                     "folders")
        ->type_name("FILE");
    addModelOption(transcribe, model);
    transcribe
        ->add_option("-l,--language", language,
                     "spoken language, a code (en) or a name (english); detected when left out")
        ->type_name("LANG")
        ->transform(languageValidator());
    transcribe
        ->add_option("--task", s.task, "transcribe in the spoken language, or translate to English")
        ->type_name("transcribe|translate")
        ->check(choiceValidator({"transcribe", "translate"}, false))
        ->capture_default_str();
    transcribe
        ->add_option("--prompt", prompt,
                     "text taken as said just before the audio: names, spelling, style")
        ->type_name("TEXT");
    transcribe->add_flag("-w,--word-timestamps", s.wordTimestamps,
                         "time every word; subtitle cues then start and end with their words");
    transcribe->add_option("--temperature", s.temperature, "sampling temperature of the first pass")
        ->check(numberFrom(0, false))
        ->capture_default_str();
    transcribe
        ->add_option("--temperature-increment", s.temperatureIncrement,
                     "added to the temperature for each fallback pass")
        ->check(numberFrom(0, false))
        ->capture_default_str();
    transcribe
        ->add_option("--fallback-count", s.fallbackCount,
                     "fallback passes at higher temperature for a window that fails the checks "
                     "below; 0 turns fallback off")
        ->check(numberFrom(0, false))
        ->capture_default_str();
    // Strictly above zero, so 0 is refused here, while --fallback-count and --max-line-width
    // accept 0 to turn their limit off.
    transcribe
        ->add_option("--max-tokens", s.maxTokens,
                     "most tokens decoded for one 30-second window; fewer bound the time a "
                     "window that never ends its text can take")
        ->check(numberFrom(0, true))
        ->capture_default_str();
    // There is no default and no check here; dispatch copies the seed only when the option was
    // counted.
    transcribe
        ->add_option("--seed", seed,
                     "seed of the sampling at raised temperatures, so that a run repeats "
                     "exactly")
        ->type_name("N");
    transcribe
        ->add_option("--compression-ratio-threshold", s.compressionRatioThreshold,
                     "fall back when the text compresses better than this (repetitions)")
        ->capture_default_str();
    transcribe
        ->add_option("--logprob-threshold", s.logProbThreshold,
                     "fall back when the average token log-probability is below this")
        ->capture_default_str();
    transcribe
        ->add_option("--first-token-logprob-threshold", s.firstTokenLogProbThreshold,
                     "fall back when the first token's log-probability is below this")
        ->capture_default_str();
    transcribe
        ->add_option("--no-speech-threshold", s.noSpeechThreshold,
                     "treat a window as silence when its no-speech probability is above this")
        ->capture_default_str();
    transcribe
        ->add_option("--threads", s.threads,
                     "processors to use (default: all); also bounds --workers' default")
        ->check(numberFrom(0, true));
    transcribe->add_flag("--vad", s.vad,
                         "cut long audio at silences and transcribe the pieces in parallel");
    transcribe
        ->add_option("--workers", s.workers,
                     "how many files are transcribed at once (default 1); with --vad, how many "
                     "pieces of one file (default: one per processor)")
        ->check(numberFrom(0, true));
    auto* incremental = transcribe->add_flag(
        "--incremental", s.incremental,
        "stream the file in pieces instead of reading it whole (for long recordings)");
    // needs(incremental) makes CLI11 reject --chunk-seconds unless --incremental is also on the
    // line, and the validator refuses values below 1.
    transcribe
        ->add_option("--chunk-seconds", s.chunkSeconds,
                     "length of the streamed pieces with --incremental")
        ->check(numberFrom(1, false))
        ->needs(incremental)
        ->capture_default_str();
    transcribe
        ->add_option("-f,--format", formats,
                     "what to write, comma-separated: txt, srt, vtt, json, or all. Without "
                     "--output-dir or --output one format goes to standard output (the text "
                     "when none is given); with --output-dir every format given (all when "
                     "none) becomes a file named after its input")
        ->type_name("txt|srt|vtt|json|all")
        ->check(choiceValidator({"txt", "srt", "vtt", "json", "all"}, true));
    auto* folder = transcribe
                       ->add_option("-o,--output-dir", outputDir,
                                    "folder for the written files (created when missing)")
                       ->type_name("DIR");
    // excludes(folder) makes --output and --output-dir a parse error when both are given.
    transcribe
        ->add_option("--output", outputFile,
                     "the file to write for one input; its extension picks the format unless "
                     "--format is given")
        ->type_name("FILE")
        ->excludes(folder);
    transcribe->add_flag("--overwrite", s.overwrite,
                         "replace result files that exist already (inputs are never replaced)");
    transcribe
        ->add_option("--max-line-width", s.maxLineWidth,
                     "characters per subtitle line; 0 for no limit")
        ->check(numberFrom(0, false))
        ->capture_default_str();
    transcribe
        ->add_option("--max-line-count", s.maxLineCount, "lines per subtitle cue; 0 for no limit")
        ->check(numberFrom(0, false))
        ->capture_default_str();
    transcribe->add_flag("--word-cues", s.wordCues,
                         "with --word-timestamps, one subtitle cue per word");
    transcribe
        ->add_option("--progress-interval", s.progressInterval,
                     "when standard error is not a terminal, a progress line this often, in "
                     "seconds; 0 for only the start and end lines")
        ->check(numberFrom(0, false))
        ->capture_default_str();
    transcribe->add_flag("-v,--verbose", s.verbose,
                         "print the timings report of each file on standard error");
    addArchiveOptions();
  }

  // Inputs by the thousand: lists, folders, resumable and sharded runs.
  void addArchiveOptions() {
    // Each dependent option is tied by needs() to the option it refines: -0 to --files-from,
    // --glob to --recursive, and --skip-existing to --manifest. Giving one alone is a parse error.
    auto& s = transcribeSettings;
    auto* list = transcribe
                     ->add_option("--files-from", filesFrom,
                                  "read more input paths from LIST, one per line (- for "
                                  "standard input)")
                     ->type_name("LIST");
    transcribe
        ->add_flag("-0,--null", s.nullSeparated,
                   "the --files-from list separates paths with NUL, as find -print0 does")
        ->needs(list);
    auto* recursive = transcribe->add_flag(
        "-r,--recursive", s.recursive,
        "transcribe the audio and video files in the folders named, and below them");
    transcribe
        ->add_option("--glob", s.globs,
                     "with --recursive, take the files whose name matches PATTERN (repeatable; "
                     "default: the audio and video formats that are read)")
        ->type_name("PATTERN")
        ->needs(recursive);
    auto* manifest = transcribe
                         ->add_option("--manifest", manifestFile,
                                      "append one JSON line per input as it finishes (input, "
                                      "outputs, duration, realtime_factor, language, status, "
                                      "error)")
                         ->type_name("FILE");
    transcribe
        ->add_flag("--skip-existing", s.skipExisting,
                   "skip inputs that the manifest records as done and whose results exist, so "
                   "that a stopped run given again does only the rest")
        ->needs(manifest);
    // The check runs parseShard only to validate, and turns its UsageFailure message into CLI11's
    // error. The text itself reaches the settings unparsed, through given() in dispatch.
    transcribe
        ->add_option("--shard", shard,
                     "take only the inputs at positions K, K+N, K+2N, ... of the sorted list "
                     "(K from 0), so that N runs split one list")
        ->type_name("K/N")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
              try {
                parseShard(value);
                return "";
              } catch (const UsageFailure& failure) {
                return failure.what();
              }
            },
            ""));
  }

  void addDetectLanguage() {
    detect = app.add_subcommand(
        "detect-language",
        "Detect the spoken language from the first 30 seconds of an audio file and print the "
        "most likely languages with their probabilities.");
    detect->add_option("file", detectSettings.file, "audio file; - reads standard input")
        ->required()
        ->type_name("FILE");
    addModelOption(detect, model);
    // Strictly above zero, so asking for no languages at all is a parse error.
    detect->add_option("--top", detectSettings.top, "how many languages to list")
        ->check(numberFrom(0, true))
        ->capture_default_str();
  }

  void addConvert() {
    convert = app.add_subcommand(
        "convert",
        "Convert a Whisper checkpoint folder (config.json, model.safetensors, tokenizer files) "
        "or .pt file into a model folder for --model.");
    convert->add_option("checkpoint", convertSettings.checkpoint, "checkpoint folder or .pt file")
        ->required()
        ->type_name("CHECKPOINT");
    convert->add_option("output", convertSettings.output, "model folder to write")
        ->required()
        ->type_name("OUT_DIR");
    convert->add_flag("--fp32", convertSettings.fp32, "keep 32-bit weights instead of 16-bit");
    // IsMember allows only "int8". Leaving --weights out keeps the storage that --fp32 or its
    // absence selects.
    convert
        ->add_option("--weights", convertSettings.weights,
                     "int8: the decoder's weights in 8 bits with a scale per row (smaller, "
                     "faster steps)")
        ->check(CLI::IsMember({"int8"}))
        ->type_name("KIND");
    convert
        ->add_option("--cache-length", convertSettings.cacheLength,
                     "decoder key/value cache positions")
        ->check(numberFrom(0, true))
        ->capture_default_str();
    convert
        ->add_option("--tokenizer", convertSettings.tokenizer,
                     "folder with the tokenizer files, for a checkpoint without them (.pt files)")
        ->type_name("DIR");
  }

  // Called for both download and models. The repository and endpoint go to each command's own
  // settings, while download-base, cache-dir and token go to the shared Commands strings.
  void addHubOptions(CLI::App* command, std::string& repo, std::string& endpoint) {
    command->add_option("--repo", repo, "model repository on the hub")
        ->type_name("ID")
        ->capture_default_str();
    command
        ->add_option("--download-base", downloadBase,
                     "folder that keeps catalogue downloads (with --repo; default: the cache's hub "
                     "folder)")
        ->type_name("DIR");
    command
        ->add_option("--cache-dir", cacheDir,
                     "folder that keeps downloaded checkpoints and converted models (default: "
                     "$XDG_CACHE_HOME/kestrune or ~/.cache/kestrune)")
        ->envname("KESTRUNE_CACHE_DIR")
        ->type_name("DIR");
    // When the option is absent, HF_TOKEN from the environment can supply the value.
    command->add_option("--token", token, "hub access token (default: HF_TOKEN or the token file)")
        ->envname("HF_TOKEN")
        ->type_name("TOKEN");
    command
        ->add_option("--endpoint", endpoint,
                     "hub address (default: HF_ENDPOINT, else the public hub)")
        ->type_name("URL");
  }

  void addModelCommands() {
    download = app.add_subcommand(
        "download",
        "Download a Whisper checkpoint from the model hub, convert it once into the cache and "
        "print the model folder; with --repo, download a compiled folder of that catalogue "
        "repository instead.");
    // Bound to modelName, not to the model string shared by the other commands. When it is left
    // out, dispatch passes no model.
    download
        ->add_option("-m,--model", modelName,
                     "model name (tiny, small.en, large-v3-turbo, ...), hub repository or local "
                     "checkpoint; with --repo a catalogue folder name; the recommended model of "
                     "this machine when left out")
        ->type_name("NAME");
    addHubOptions(download, downloadSettings.repo, downloadSettings.endpoint);
    models = app.add_subcommand(
        "models",
        "List the recommended model, the model names that can be fetched and the cached models "
        "with their sizes; with --repo, the models of that catalogue repository.");
    addHubOptions(models, modelsSettings.repo, modelsSettings.endpoint);
    models->add_option("--remove", removeModel, "delete a cached model and its download")
        ->type_name("NAME");
    models->add_flag("--offline", modelsSettings.offline,
                     "use the built-in catalogue; fetch nothing");
  }

  void addLiveCommands() {
    devices = app.add_subcommand("devices", "List the audio input devices with their ids.");
    live = app.add_subcommand(
        "live",
        "Transcribe the microphone until Ctrl-C: confirmed text is printed line by line, the "
        "unconfirmed tail on one line that is redrawn.");
    addModelOption(live, model);
    live->add_option("-d,--device", device, "input device id from `kestrune devices`")
        ->type_name("ID");
    live->add_option("-l,--language", liveLanguage, "spoken language; detected when left out")
        ->type_name("LANG")
        ->transform(languageValidator());
    live->add_option("--task", liveSettings.task, "transcribe, or translate to English")
        ->type_name("transcribe|translate")
        ->check(choiceValidator({"transcribe", "translate"}, false))
        ->capture_default_str();
    // Strictly above zero, so "--seconds 0" is refused instead of stopping at once.
    live->add_option("--seconds", liveSeconds, "stop by itself after this many seconds")
        ->check(numberFrom(0, true));
  }

  // Returns nullopt only when the option was not counted and its string is empty. An explicit
  // "--prompt ''" therefore arrives as an empty string rather than as absent.
  std::optional<std::string> given(CLI::App* command, const std::string& name,
                                   const std::string& value) const {
    if (command->get_option(name)->count() == 0 && value.empty()) return std::nullopt;
    return value;
  }

  // Each *subcommand test is true only for a subcommand that was parsed, and require_subcommand(1)
  // lets exactly one be parsed. The order of the tests therefore decides nothing, and help is the
  // one left when none of the others matched.
  int dispatch(std::ostream& out, std::ostream& err, Terminals terminals) {
    const bool errIsTerminal = terminals.err;
    if (*transcribe) {
      // A copy is filled, so the bound transcribeSettings keeps exactly what CLI11 parsed.
      auto settings = transcribeSettings;
      settings.model = given(transcribe, "--model", model);
      settings.language = given(transcribe, "--language", language);
      settings.outputDir = given(transcribe, "--output-dir", outputDir);
      settings.outputFile = given(transcribe, "--output", outputFile);
      settings.prompt = given(transcribe, "--prompt", prompt);
      settings.filesFrom = given(transcribe, "--files-from", filesFrom);
      settings.manifest = given(transcribe, "--manifest", manifestFile);
      settings.shard = given(transcribe, "--shard", shard);
      // The seed is copied only when --seed was counted, so the settings keep their own default
      // otherwise; the 0 in Commands is never passed on.
      if (transcribe->get_option("--seed")->count() > 0) settings.seed = seed;
      // When no --format is given, the settings keep their default formats; "srt,json" becomes the
      // two parts "srt" and "json".
      if (!formats.empty()) settings.formats = commaSeparated(formats);
      // The progress bar is drawn only when standard error is a terminal.
      settings.progressBar = errIsTerminal;
      settings.outputClosed = terminals.outClosed;
      return runTranscribe(settings, out, err);
    }
    if (*detect) {
      auto settings = detectSettings;
      settings.model = given(detect, "--model", model);
      return runDetectLanguage(settings, out, err);
    }
    if (*convert) return runConvert(convertSettings, out);
    if (*download) {
      auto settings = downloadSettings;
      settings.model = given(download, "--model", modelName);
      settings.downloadBase = given(download, "--download-base", downloadBase);
      settings.token = given(download, "--token", token);
      settings.cacheDir = given(download, "--cache-dir", cacheDir);
      // Catalogue mode depends on whether --repo appeared on the line, not on the repo string,
      // which the settings may hold even without the option.
      settings.catalogue = download->get_option("--repo")->count() > 0;
      settings.progressBar = errIsTerminal;
      return runDownload(settings, out, err);
    }
    if (*models) {
      auto settings = modelsSettings;
      settings.downloadBase = given(models, "--download-base", downloadBase);
      settings.token = given(models, "--token", token);
      settings.cacheDir = given(models, "--cache-dir", cacheDir);
      settings.catalogue = models->get_option("--repo")->count() > 0;
      settings.remove = given(models, "--remove", removeModel);
      return runModels(settings, out, err);
    }
    if (*devices) return runDevices(out, err);
    if (*live) {
      auto settings = liveSettings;
      settings.model = given(live, "--model", model);
      settings.language = given(live, "--language", liveLanguage);
      if (live->get_option("--device")->count() > 0) settings.device = device;
      if (live->get_option("--seconds")->count() > 0) settings.seconds = liveSeconds;
      // The unconfirmed tail is redrawn in place only when standard output is a terminal.
      settings.refreshTail = terminals.out;
      return runLive(settings, out, err);
    }
    if (*serve) return runServe(serveSettings, out, err);
    if (*completion) {
      out << bashCompletion(app);
      return 0;
    }
    // help with no topic prints the whole manual.
    if (helpTopic.empty()) {
      out << manual(app);
      return 0;
    }
    // A filter that accepts everything lists every registered subcommand, not only the parsed
    // ones, so any command name is a valid topic. An unknown topic ends as UsageFailure with
    // status 2.
    for (const auto* command : app.get_subcommands([](const CLI::App*) { return true; })) {
      if (command->get_name() == helpTopic) {
        out << command->help("kestrune");
        return 0;
      }
    }
    throw UsageFailure("help: no command \"" + helpTopic + "\"");
  }
};

// The command whose options failed to parse, for the pointer to its help.
std::string helpPointer(const Commands& commands) {
  // get_subcommands() without a filter yields only the subcommands that were parsed, so the loop
  // returns at the first one. When the error came before any subcommand was parsed, the general
  // help is named.
  for (const auto* command : commands.app.get_subcommands()) {
    return " (see `kestrune " + command->get_name() + " --help`)";
  }
  return " (see `kestrune --help`)";
}

// Joins a multi-line message for the single status line: "bad\nvalue\n" gives "bad value".
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The parser's own wording ("At Most 1 required but received 2") says what
// it counted, not what went wrong.
std::string parseFailureText(const CLI::ParseError& failure) {
  // "--model: At Most 1 required but received 2" becomes "--model is given 2 times; give it once",
  // and a limit of 3 reads "give it at most 3 times". Any other text passes through as one line.
  const std::string text = oneLine(failure.what());
  static const std::regex atMost(R"(^(\S+): At Most (\d+) required but received (\d+)$)");
  std::smatch match;
  if (std::regex_match(text, match, atMost)) {
    return match[1].str() + " is given " + match[3].str() + " times; give it " +
           (match[2].str() == "1" ? std::string("once") : "at most " + match[2].str() + " times");
  }
  return text;
}

}  // namespace

int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
        Terminals terminals) {
  try {
    Commands commands;
    // A first word that does not start with '-' must name a subcommand, checked before CLI11
    // parses. "kestrune transcibe" thus gets a list of the real commands instead of the parser's
    // wording. Words starting with '-', such as --version, go to CLI11.
    if (argc > 1 && argv[1][0] != '-') {
      std::string known;
      bool found = false;
      for (const auto* command :
           commands.app.get_subcommands([](const CLI::App*) { return true; })) {
        found = found || command->get_name() == argv[1];
        known += (known.empty() ? "" : ", ") + command->get_name();
      }
      if (!found) {
        err << "kestrune: unknown command \"" << argv[1] << "\"; the commands are " << known
            << '\n';
        return 2;
      }
    }
    try {
      commands.app.parse(argc, argv);
    } catch (const CLI::Success& success) {
      return commands.app.exit(success, out, err);
    } catch (const CLI::ParseError& failure) {
      err << "kestrune: " << parseFailureText(failure) << helpPointer(commands) << '\n';
      return 2;
    }
    try {
      const int status = commands.dispatch(out, err, terminals);
      // Flushing inside this try means an exception thrown while writing standard output reaches
      // the same handlers as one thrown by the command, and the command's status is returned only
      // after the flush.
      flushStandardOutput(out);
      return status;
    } catch (const UsageFailure& failure) {
      err << "kestrune: " << oneLine(failure.what()) << '\n';
      return 2;
    }
  } catch (const OutputClosed&) {
    return outputClosedStatus;
  } catch (const CommandFailure& failure) {
    err << "kestrune: " << oneLine(failure.what()) << '\n';
  } catch (const std::exception& failure) {
    // describe gives the engine's own message for its error kinds and what() for others.
    err << "kestrune: " << oneLine(describe(failure)) << '\n';
  } catch (...) {
    err << "kestrune: unexpected failure\n";
  }
  // Reached only after one of the printed failures above, so every such failure exits with status
  // 1.
  return 1;
}

}  // namespace kestrune::cli
