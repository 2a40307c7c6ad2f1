/*
 * Tests the writing of the three config files, the restoring of their backups, and the YAML reader
 * and writer beneath both. Most cases go through a fixture that prepares a valid web profile, a
 * launcher path and two models, then change one input and look at the files left on disk. Written
 * YAML is also compared with what PyYAML reads: directly where Python can be run, and on Windows
 * through file pairs left for a later check. The last case drives the commands themselves, with
 * the gate, generation and model checks that come before any writing.
 */
#include "va_app/va_app_config.h"

#include <atomic>
#include <mutex>
#include "ai_tools/managed_files.h"

#include "app/app_state.h"
#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/testing/program_run.h"
#include "platform/testing/symlink.h"
#include "platform/testing/wine.h"
#include "testkit/heap_usage.h"
#include "va_app/managed_yaml.h"
#include "va_app/va_app_commands.h"
#include "va_app_fixture.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
using testing::VaMachine;

// The prefix plus 70 characters, 77 in all. Tests below show that the prefix with a short tail is
// refused, and so is a long text without the prefix.
const std::string kCapability = "cvlink_" + std::string(70, 'A');

#ifdef _WIN32
// Windows has no Python (and wine gives a Linux program it starts no process handle): this reader's
// value of the file stands in for PyYAML's here, and the file goes with that value to
// CORVANE_HOST_CHECK_DIR, where tests/host_pyyaml_check makes sure after this program that PyYAML
// reads the same there (types and key order included).
OrderedJson read_with_pyyaml(const fs::path& path) {
  // Shared by all tests in the process, so each call gets its own pair of names, 0.yaml with
  // 0.json, then 1.yaml with 1.json, and no pair overwrites another.
  static std::atomic<int> sequence{0};
  const auto host_dir = platform::get_env_non_blank("CORVANE_HOST_CHECK_DIR");
  EXPECT_TRUE(host_dir) << "CORVANE_HOST_CHECK_DIR names no folder for the independent check";
  auto text = platform::read_file_bounded(path, 1 << 24);
  EXPECT_TRUE(text.ok()) << path.string();
  // The expectations above have already recorded the failure; returning null here avoids
  // dereferencing an empty folder name or text.
  if (!host_dir || !text) return OrderedJson();
  auto value = parse_yaml_document(*text);
  EXPECT_TRUE(value.ok()) << "this reader refuses what the test gives PyYAML: " << path.string();
  if (!value) return OrderedJson();
  const fs::path folder = platform::utf8_path(*host_dir) / "pyyaml";
  static std::once_flag fresh;  // what an earlier run left is not this run's
  // Runs once per process: clearing the folder on every call would delete the pairs that earlier
  // calls left for the later check.
  std::call_once(fresh, [&] { (void)platform::remove_tree(folder); });
  EXPECT_TRUE(platform::create_dir_all(folder).ok());
  const std::string name = std::to_string(sequence.fetch_add(1));
  // The .yaml file gets the text exactly as read and the .json file this reader's value of it; the
  // shared number is what links the two.
  EXPECT_TRUE(platform::write_file(folder / (name + ".yaml"), *text).ok());
  EXPECT_TRUE(platform::write_file(folder / (name + ".json"), to_compact_json(*value)).ok());
  return *value;
}

// One call per file is enough here, since no interpreter has to be started.
std::vector<OrderedJson> read_all_with_pyyaml(const std::vector<fs::path>& paths) {
  std::vector<OrderedJson> values;
  for (const fs::path& path : paths) values.push_back(read_with_pyyaml(path));
  return values;
}
#else
// What PyYAML, an independent reader, makes of a file: its value as JSON (keys in file order).
OrderedJson read_with_pyyaml(const fs::path& path) {
  // The path travels as a program argument and not inside the script text, so quotes or
  // backslashes in it need no escaping.
  auto run = platform::testing::run_program(
      "/usr/bin/python3",
      {"-c", "import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding='utf-8'))))",
       path.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto parsed = parse_json_strict(run.out);
  EXPECT_TRUE(parsed.ok()) << run.out;
  // Output that does not parse gives null, so the caller's comparison still runs after the failure
  // recorded above.
  return parsed ? *parsed : OrderedJson();
}

// The same for many files in one run of the reader.
std::vector<OrderedJson> read_all_with_pyyaml(const std::vector<fs::path>& paths) {
  // Starting the interpreter is the slow part, so all paths go to one process, which prints a
  // single array with one value per file in argument order.
  std::vector<std::string> args = {
      "-c",
      "import json,sys,yaml; print(json.dumps([yaml.safe_load(open(p, encoding='utf-8')) for p in "
      "sys.argv[1:]]))"};
  for (const fs::path& path : paths) args.push_back(path.string());
  auto run = platform::testing::run_program("/usr/bin/python3", args);
  // A traceback may be long with hundreds of paths on the command line, so the message is cut to
  // its first 2000 characters.
  EXPECT_EQ(run.exit_code, 0) << run.err.substr(0, 2000);
  auto parsed = parse_json_strict(run.out);
  // Failure gives an empty vector; callers have to compare its size with their own list before
  // indexing into it.
  if (!parsed || !parsed->is_array()) return {};
  return std::vector<OrderedJson>(parsed->begin(), parsed->end());
}
#endif

std::string file_text(const fs::path& path) {
  auto text = platform::read_file_bounded(path, 1 << 20);
  return text ? *text : std::string("<none>");
}

// Each test starts from a ready profile without config files, so a first configure call has
// nothing to back up. Members are changed between calls to force a particular file to be
// rewritten.
class VaConfig : public VaMachine {
 protected:
  void SetUp() override {
    VaMachine::SetUp();
    // Has to come before the inspection on the next line, which yields paths only when it can read
    // a package.json that names the web bundle.
    write_package(fresh_cv_buddy_profile());
    paths_ = inspect_cv_buddy_web_profile().value();
    launcher_ = (machine_ / "Program Files/Corvane/corvane_link_mcp.exe").string();
    ModelCatalogEntry max;
    max.id = "qwen-max";
    max.context_window = 65536;
    max.max_output_tokens = 8192;
    // Sets no limits, unlike the first model, so the expected settings show the defaults 131072
    // and 32768 for it; the vision flag is what adds "image" to its input.
    ModelCatalogEntry vision;
    vision.id = "qwen-vl";
    vision.supports_vision = true;
    models_ = {max, vision};
  }

  // An empty argument stands for kCapability, so an empty capability cannot be tested through this
  // helper.
  Result<DshDesktopConfigResult> configure(std::string_view capability = {}) {
    return configure_cv_buddy(paths_, models_, capability.empty() ? kCapability : capability, launcher_);
  }

  // Matches ".backup-" anywhere in the name, whichever file the backup belongs to; a folder that
  // cannot be listed counts as zero.
  std::size_t backups_in(const fs::path& folder) const {
    std::size_t count = 0;
    const auto entries = platform::list_directory(folder);
    if (!entries) return 0;
    for (const auto& entry : *entries) {
      if (entry.name.find(".backup-") != std::string::npos) ++count;
    }
    return count;
  }

  CvBuddyConfigPaths paths_;
  // Ends up as the command in the MCP patch, so giving it another value makes the next configure
  // call rewrite that file.
  std::string launcher_;
  std::vector<ModelCatalogEntry> models_;
};

TEST_F(VaConfig, WritesTheThreeFilesThatAYamlReaderReadsBack) {
  auto result = configure();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(result->changed);
  // Compared as compact text, so the order of members counts as well as their values. All three
  // backup paths are null because none of the files existed before this call.
  EXPECT_EQ(to_compact_json(dsh_desktop_config_result_to_json(*result)),
            to_compact_json(OrderedJson{
                {"settings_path", paths_.settings.string()},
                {"credentials_path", paths_.credentials.string()},
                {"patch_path", paths_.mcp_patch.string()},
                {"backup_paths",
                 {{"settings_path", nullptr}, {"credentials_path", nullptr}, {"patch_path", nullptr}}},
                {"models", {"qwen-max", "qwen-vl"}},
                {"changed", true}}));

  // The default model at the end is the first of the list, so the order of models_ matters to this
  // expectation.
  const std::string settings =
      R"({"llm-pi-ai":{"providers":{"corvane":{"displayName":"Corvane Zuro",)"
      R"("apiKeyEnv":"CORVANE_LINK_LOCAL_CAPABILITY","api":"openai-completions",)"
      R"("baseURL":"http://127.0.0.1:17631/v1","models":[)"
      R"({"id":"qwen-max","name":"qwen-max","contextWindow":65536,"maxTokens":8192,"input":["text"]},)"
      R"({"id":"qwen-vl","name":"qwen-vl","contextWindow":131072,"maxTokens":32768,)"
      R"("input":["text","image"]}]}}},)"
      R"("agent-default-model":{"provider":"corvane","model":"qwen-max"}})";
  EXPECT_EQ(to_compact_json(read_with_pyyaml(paths_.settings)), settings);
  EXPECT_EQ(to_compact_json(read_with_pyyaml(paths_.credentials)),
            R"({"version":1,"refs":{"CORVANE_LINK_LOCAL_CAPABILITY":")" + kCapability + "\"}}");
  // The launcher goes through a JSON dump because a Windows path holds backslashes that must be
  // escaped inside the expected text.
  EXPECT_EQ(to_compact_json(read_with_pyyaml(paths_.mcp_patch)),
            R"([{"insert":[{"id":"corvane-link-mcp","name":"@ridavero-ai/dsh-mcp-client","config":{)"
            R"("serverName":"corvane_link","transport":"stdio","command":)" +
                OrderedJson(launcher_).dump() +
                R"(,"args":[],"env":{},"cwd":"","toolCallTimeoutMs":60000,"failOnStartupError":false}}]}])");

  // A second identical call changes nothing.
  const std::string before =
      file_text(paths_.settings) + file_text(paths_.credentials) + file_text(paths_.mcp_patch);
  auto again = configure();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->changed);
  EXPECT_FALSE(again->backup_paths.settings_path || again->backup_paths.credentials_path ||
               again->backup_paths.patch_path);
  EXPECT_EQ(file_text(paths_.settings) + file_text(paths_.credentials) + file_text(paths_.mcp_patch), before);
  // Two folders are enough for three files: settings and credentials share the harness folder,
  // while the patch lies in profiles/web.
  EXPECT_EQ(backups_in(paths_.settings.parent_path()) + backups_in(paths_.mcp_patch.parent_path()), 0u);
}

// The starting files mix entries of other owners with ones that carry this client's names. The
// former must survive with value, type and place intact; the latter must be replaced whole and not
// merged.
TEST_F(VaConfig, KeepsWhatItDoesNotSetAndReplacesItsOwnEntries) {
  write_package(fresh_cv_buddy_profile());
  // Holds values whose type is easily lost in a rewrite: '007' must stay text and 1.0 a float. The
  // corvane provider has an extra member to show that old content is dropped.
  ASSERT_TRUE(platform::write_file(paths_.settings,
                                   "# the user's comment\n"
                                   "theme: dark\n"
                                   "llm-pi-ai:\n"
                                   "  providers:\n"
                                   "    other: {api: x, keep: [1, 2.5, true, null, '007']}\n"
                                   "    corvane: {extra: dropped}\n"
                                   "  timeoutMs: 5000\n"
                                   "agent-default-model: {provider: other, model: m}\n"
                                   "zoom: 1.0\n")
                  .ok());
  // The version differs from the one written later, and OTHER is a reference that must outlive the
  // rewrite.
  ASSERT_TRUE(platform::write_file(paths_.credentials, "version: 2\nrefs:\n  OTHER: secret\n").ok());
  // The entry with this client's id occurs in two insert operations, with a foreign entry beside
  // the first and a remove operation between them.
  ASSERT_TRUE(platform::write_file(paths_.mcp_patch,
                                   "- insert:\n"
                                   "    - {id: corvane-link-mcp, name: old}\n"
                                   "    - {id: someone-else}\n"
                                   "- remove: [x]\n"
                                   "- insert:\n"
                                   "    - {id: corvane-link-mcp}\n")
                  .ok());
  // Taken before configure, as the backup is compared by parsed value with the content the file
  // had at this point.
  const OrderedJson settings_before = read_with_pyyaml(paths_.settings);
  auto result = configure();
  ASSERT_TRUE(result.ok()) << result.error().message();
  // Stops the test if a backup is absent, since the settings one is dereferenced below.
  ASSERT_TRUE(result->backup_paths.settings_path && result->backup_paths.credentials_path &&
              result->backup_paths.patch_path);
  EXPECT_TRUE(is_managed_backup_name(result->backup_paths.settings_path->filename().string(),
                                     kDshSettingsBackupPrefix));
  EXPECT_EQ(read_with_pyyaml(*result->backup_paths.settings_path), settings_before)
      << "the backup is the old file";

  const OrderedJson settings = read_with_pyyaml(paths_.settings);
  EXPECT_EQ(to_compact_json(settings["llm-pi-ai"]["providers"]["other"]),
            R"({"api":"x","keep":[1,2.5,true,null,"007"]})");
  EXPECT_FALSE(settings["llm-pi-ai"]["providers"]["corvane"].contains("extra"));
  // Collects the top-level keys in file order. The default model entry must still be third, before
  // zoom, which shows that it was replaced in place and not removed and appended.
  std::vector<std::string> keys;
  for (const auto& [key, value] : settings.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"theme", "llm-pi-ai", "agent-default-model", "zoom"}))
      << "places kept";
  EXPECT_EQ(settings["agent-default-model"]["provider"], "corvane");
  // Asks for the type explicitly, because a comparison with 1 would also accept an integer.
  EXPECT_TRUE(settings["zoom"].is_number_float());
  EXPECT_EQ(settings["llm-pi-ai"]["timeoutMs"], 5000);

  const OrderedJson credentials = read_with_pyyaml(paths_.credentials);
  // Version 2 has been overwritten with 1, while the foreign reference checked next is still
  // there.
  EXPECT_EQ(credentials["version"], 1);
  EXPECT_EQ(credentials["refs"]["OTHER"], "secret");

  const OrderedJson patch = read_with_pyyaml(paths_.mcp_patch);
  ASSERT_EQ(patch.size(), 3u) << "both entries replaced, no third operation";
  // Index 0 and index 2 are the two insert operations; the untouched remove operation stays at
  // index 1 between them.
  EXPECT_EQ(patch[0]["insert"][0]["name"], "@ridavero-ai/dsh-mcp-client");
  EXPECT_EQ(patch[0]["insert"][1], (OrderedJson{{"id", "someone-else"}}));
  EXPECT_EQ(patch[2]["insert"][0]["config"]["command"], launcher_);
}

// Settings are written before the capability is refused, so the call has something to undo. The
// comment in the starting text would not survive a parse and rewrite, which makes the byte
// comparison prove a true restore.
TEST_F(VaConfig, AnInvalidCapabilityPutsSettingsBackByteForByte) {
  const std::string original = "# keep me\nllm-pi-ai: {providers: {}}\n";
  ASSERT_TRUE(platform::write_file(paths_.settings, original).ok());
  auto result = configure("cvlink_short");
  ASSERT_FALSE(result.ok());
  // The message has two parts: the cause, then the file that was put back.
  EXPECT_EQ(result.error().message(),
            "本机 LLM 凭据缺失或无效；请先启动 Corvane Zuro 后重试；已恢复已写入的 VA-vozez settings.yaml");
  EXPECT_EQ(file_text(paths_.settings), original);
  EXPECT_FALSE(platform::path_exists(paths_.credentials));

  // Without a settings file before, the new one is deleted again.
  ASSERT_TRUE(platform::remove_file(paths_.settings).ok());
  // Longer than kCapability but without its prefix, so length alone does not pass; the earlier
  // value had the prefix and a short tail.
  result = configure("not-a-capability-" + std::string(80, 'x'));
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(platform::path_exists(paths_.settings));
}

// The steps run in order on the same files: each replaces or removes what the one before left, so
// a step cannot be moved without its setup.
TEST_F(VaConfig, FailuresAndWhatTheyLeave) {
  // A providers value that is not a mapping: nothing is written.
  ASSERT_TRUE(platform::write_file(paths_.settings, "llm-pi-ai:\n  providers: ~\n").ok());
  // The tilde is YAML's null. A providers key that is present but null is refused and not treated
  // as absent.
  EXPECT_EQ(configure().error().message(), "VA-vozez providers 必须是 YAML object，已停止自动修改");
  EXPECT_EQ(file_text(paths_.settings), "llm-pi-ai:\n  providers: ~\n");
  ASSERT_TRUE(platform::write_file(paths_.settings, "- a list\n").ok());
  EXPECT_EQ(configure().error().message(),
            "VA-vozez settings.yaml 根节点 必须是 YAML object，已停止自动修改");
  ASSERT_TRUE(platform::write_file(paths_.settings, "a: 1\n---\nb: 2\n").ok());
  // Two documents get the same message as a file with only a comment: neither holds exactly one
  // document.
  EXPECT_EQ(configure().error().message(),
            "VA-vozez settings.yaml 配置不是有效 YAML；Corvane Zuro 未修改文件");
  ASSERT_TRUE(platform::write_file(paths_.settings, "# only a comment\n").ok());
  EXPECT_EQ(configure().error().message(),
            "VA-vozez settings.yaml 配置不是有效 YAML；Corvane Zuro 未修改文件");
  ASSERT_TRUE(platform::remove_file(paths_.settings).ok());

  // A patch whose root is a mapping: the credentials and settings written before are put back.
  ASSERT_TRUE(platform::write_file(paths_.credentials, "refs: {OTHER: x}\n").ok());
  ASSERT_TRUE(platform::write_file(paths_.mcp_patch, "insert: []\n").ok());
  // Settings and credentials were written before the patch was refused. The undo runs backwards,
  // and the message names the files in that order: credentials, then settings.
  EXPECT_EQ(configure().error().message(),
            "VA-vozez zidero.patch.yml 根节点必须是 YAML array，已停止自动修改；已恢复已写入的 VA-vozez "
            ".credentials.yaml"
            "；已恢复已写入的 VA-vozez settings.yaml");
  // Settings did not exist before the call, so undoing means deleting the file; the credentials
  // did, so they get their old bytes back.
  EXPECT_FALSE(platform::path_exists(paths_.settings));
  EXPECT_EQ(file_text(paths_.credentials), "refs: {OTHER: x}\n");

  // A relative launcher.
  ASSERT_TRUE(platform::remove_file(paths_.mcp_patch).ok());
  launcher_ = "corvane_link_mcp.exe";
  // Only the beginning of the message is compared; what follows the semicolon is left open.
  EXPECT_TRUE(configure().error().message().starts_with("VA-vozez MCP 启动器必须使用绝对路径；"));
}

TEST_F(VaConfig, YamlReadsOneDocument) {
  const fs::path path = machine_ / "settings.yaml";
  const OrderedJson fallback = {{"default", true}};
  const std::string invalid = "VA-vozez settings.yaml 配置不是有效 YAML；Corvane Zuro 未修改文件";
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::string expected;  // the document as compact JSON, or the error
  };
  // An absent file and one of white space give the fallback, while a lone comment is an error. The
  // deep nesting case must end in an error and not exhaust the stack, and the last case is one
  // byte over the limit.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, R"({"default":true})"},
      {"white space only", " \n\t\n", R"({"default":true})"},
      {"one document", "a: 1\nb: [x]\n", R"({"a":1,"b":["x"]})"},
      {"only a comment", "# nothing here\n", invalid},
      {"two documents", "a: 1\n---\nb: 2\n", invalid},
      {"syntax error", "a: [1, 2\n", invalid},
      {"deeply nested", std::string(200000, '['), invalid},
      {"too large", std::string(kManagedFileLimit + 1, '#'),
       "VA-vozez settings.yaml 配置不是普通文件或超过 2 MiB，已停止自动修改"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::remove_file(path);
    // The absent case has no content, so after the removal above the reader meets a path without a
    // file.
    if (c.content) {
      ASSERT_TRUE(platform::write_file(path, *c.content));
    }
    auto read = read_managed_yaml(path, "VA-vozez settings.yaml", fallback);
    // One column serves both outcomes: the document when reading succeeds, the message when it
    // fails. A case that succeeds by mistake therefore shows up as a text difference.
    EXPECT_EQ(read ? to_compact_json(*read) : read.error().message(), c.expected);
  }
}

TEST_F(VaConfig, YamlTreeRoundTrips) {
  // Collects spellings where the value depends on the form: quoted against plain, hexadecimal,
  // exponent, a tag, an anchor with its alias, and text that looks like a date.
  const std::string text =
      "a: 'true'\n"
      "b: true\n"
      "c: 0x1F\n"
      "d: -7\n"
      "e: 1e3\n"
      "f: \"multi\\nline: with # and ' and \\\"\"\n"
      "'yes': on\n"
      "g: !custom 12\n"
      "h: &x [1, {k: v}]\n"
      "i: *x\n"
      "j: 2001-12-14\n";
  auto tree = parse_yaml_document(text);
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  // The quotes make this the text "true"; the next entry, without quotes, is the boolean.
  EXPECT_EQ((*tree)["a"], "true");
  EXPECT_EQ((*tree)["b"], true);
  // 0x1F is 1 * 16 + 15 = 31.
  EXPECT_EQ((*tree)["c"], 31);
  EXPECT_EQ((*tree)["g"], 12) << "the tag is looked through";
  EXPECT_EQ((*tree)["i"], (*tree)["h"]) << "aliases expanded";
  const fs::path file = machine_ / "round.yaml";
  ASSERT_TRUE(platform::write_file(file, yaml_text(*tree)).ok());
  // PyYAML turns a plain 2001-12-14 into a date, which json.dumps refuses, so this holds only if
  // the writer marks such text as a string.
  EXPECT_EQ(read_with_pyyaml(file), *tree) << yaml_text(*tree);
  EXPECT_EQ(parse_yaml_document(yaml_text(*tree)).value(), *tree);

  // An alias bomb is refused instead of expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // The first line holds 10 items and each of the seven lines b to h repeats the one before ten
  // times, so h would expand to 10^8 items from fewer than 400 bytes of text.
  for (char name = 'b'; name <= 'h'; ++name) {
    const char prev = static_cast<char>(name - 1);
    bomb += std::string(1, name) + ": &" + name + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  EXPECT_FALSE(parse_yaml_document(bomb).ok());
}

// Texts a YAML reader must refuse, and large ones it must read, without taking more memory than a
// small multiple of the text or time beyond its length (one pass over the events, a repeated key
// found in constant time).
TEST_F(VaConfig, YamlReadingIsBoundedByTheText) {
  // Grows to just past 1.5 MiB, with every key different, so a search through all earlier keys at
  // each insertion would show as quadratic time.
  const std::string mapping_of_many_keys = [] {
    std::string text;
    for (int i = 0; text.size() < 1536 * 1024; ++i) {
      text += "key" + std::to_string(i) + ": \"a value of some thirty characters\"\n";
    }
    return text;
  }();
  // Each item carries a backslash escape at its end, so the reader has to decode all of these
  // strings.
  const std::string long_strings = [] {
    std::string text;
    for (int i = 0; text.size() < 1536 * 1024; ++i) text += "- \"" + std::string(4000, 'y') + "\\n\"\n";
    return text;
  }();
  // Two bytes of text per item make about 786,000 items in 1.5 MiB. The text is valid YAML, but a
  // tree node for each item would far outgrow it, so the case expects a refusal.
  const std::string many_small_items = "[" + [] {
    std::string items;
    while (items.size() < 1536 * 1024) items += "1,";
    return items;
  }() + "1]";
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  const std::vector<Case> cases = {
      {"a comma", ", ", false},
      {"a flow mapping and a comma", R"({"a": 1},)", false},
      {"an unknown alias", "a: *nothing\n", false},
      {"a mapping as a key", "? [1]\n: x\n", false},
      {"deep flow nesting", std::string(100000, '[') + std::string(100000, ']'), false},
      {"an alias of a large anchor many times",
       [] {
         // The anchor holds about 20,000 bytes and is repeated 2001 times: some 40 MB when
         // expanded, from a text of about 28 KB.
         std::string text = "a: &a [\"" + std::string(20000, 'x') + "\", 1, 2]\nb: [";
         for (int i = 0; i < 2000; ++i) text += "*a, ";
         return text + "*a]\n";
       }(),
       false},
      {"many small items", many_small_items, false},
      {"a mapping of many keys", mapping_of_many_keys, true},
      {"long strings", long_strings, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened after the case text exists and just before the parse, so the peak measures what the
    // parse allocates.
    const testkit::HeapPeakScope heap;
    const auto parsed = parse_yaml_document(c.text);
    EXPECT_EQ(parsed.ok(), c.read) << (parsed ? std::string() : parsed.error().message());
    // Allows 16 bytes per byte of text plus 1 MiB. The fixed part carries tiny inputs such as the
    // two-byte comma; for a text of 1.5 MiB the limit is about 25 MiB.
    EXPECT_LT(heap.peak_above_start(), 16 * c.text.size() + (1u << 20));
  }
  // A key given again keeps its first place and takes its last value, in a large mapping too.
  const auto repeated = parse_yaml_document(mapping_of_many_keys + "key7: last\nkey0: again\n");
  ASSERT_TRUE(repeated.ok());
  // An equal size shows that the two repeated keys added no entries of their own.
  EXPECT_EQ(repeated->size(), parse_yaml_document(mapping_of_many_keys)->size());
  // The key0 given again at the end of the text must not move the entry away from the front.
  EXPECT_EQ(repeated->begin().key(), "key0");
  EXPECT_EQ((*repeated)["key0"], "again");
  EXPECT_EQ((*repeated)["key7"], "last");
}

// Generated trees of the kinds a settings file holds: what the writer makes of them reads back as
// the same tree, by this reader and by PyYAML.
TEST_F(VaConfig, WrittenYamlReadsBackEqual) {
  // A fixed seed gives the same trees on every run, so a failure can be repeated. It must not be
  // zero, because these shift and xor steps would then yield zero forever.
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Fragments that mean something to YAML when unquoted: indicators, line breaks, control and
  // non-characters, and look-alikes of other types. PyYAML reads a plain 12:30 as the base-60
  // integer 750 and a plain no as false, so the writer must quote such texts.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           "_",
                                           "-",
                                           ".",
                                           " ",
                                           "  ",
                                           ":",
                                           ": ",
                                           "#",
                                           " #",
                                           "'",
                                           "\"",
                                           "\\",
                                           "\t",
                                           "\n",
                                           "\r\n",
                                           "\r",
                                           std::string(1, '\0'),
                                           "\x7f",
                                           "\xc2\x85",
                                           "\xc2\xa0",
                                           "\xe2\x80\xa8",
                                           "\xe2\x80\xa9",
                                           "\xef\xbb\xbf",
                                           "\xef\xbf\xbe",
                                           "\xef\xbf\xbf",
                                           "\xc3\xa9",
                                           "\xe4\xb8\xad",
                                           "\xf0\x9f\x98\x80",
                                           "true",
                                           "no",
                                           "Yes",
                                           "null",
                                           "~",
                                           "1",
                                           "0x1F",
                                           "0o17",
                                           "1e3",
                                           ".inf",
                                           "-.5",
                                           "12:30",
                                           "2001-12-14",
                                           "<<",
                                           "=",
                                           "- ",
                                           "? ",
                                           "&a",
                                           "*a",
                                           "!t",
                                           "%YAML",
                                           "---",
                                           "...",
                                           "{",
                                           "}",
                                           "[",
                                           "]",
                                           ",",
                                           "|",
                                           ">",
                                           "@",
                                           "`",
                                           "%"};
  const auto text = [&](bool long_one) {
    std::string out;
    // Short texts aim at 0 to 5 bytes, where 0 gives the empty string. Long ones aim at 1000 to
    // 1199, around the 1024 characters YAML allows an implicit key. The last piece may carry a
    // text past its target.
    const std::size_t target = long_one ? 1000 + next() % 200 : next() % 6;
    while (out.size() < target) out += pieces[next() % pieces.size()];
    return out;
  };
  const auto scalar = [&]() -> OrderedJson {
    switch (next() % 8) {
      case 0:
        return nullptr;
      case 1:
        return next() % 2 == 0;
      case 2:
        // The cast makes about half of these negative; the next case keeps the unsigned value,
        // which can lie above the signed range.
        return static_cast<std::int64_t>(next());
      case 3:
        return next();
      case 4: {
        // PyYAML takes 1e100 without a decimal point for text, so the very large and very small
        // magnitudes test the form the writer gives a float.
        const double magnitudes[] = {0.0, -0.0, 1.0, 0.1, 1e100, 1e-300, 123456.789, -2.5e-7, 5e15, 1e16};
        return magnitudes[next() % 10];
      }
      // Draws 5 to 7 land here, so three scalars in eight are texts, and one text in sixteen is a
      // long one.
      default:
        return text(next() % 16 == 0);
    }
  };
  std::function<OrderedJson(int)> tree = [&](int depth) -> OrderedJson {
    // Ends the recursion: the callers below start at depth 1, so containers occur at depths 1 to 3
    // and depth 4 is always a scalar.
    if (depth > 3 || next() % 3 == 0) return scalar();
    OrderedJson node = next() % 2 == 0 ? OrderedJson::object() : OrderedJson::array();
    const std::size_t size = next() % 5;
    for (std::size_t i = 0; i < size; ++i) {
      if (node.is_object()) {
        // A random key may come up twice; the later value then replaces the earlier one, so an
        // object can hold fewer members than size.
        node[text(next() % 8 == 0)] = tree(depth + 1);
      } else {
        node.push_back(tree(depth + 1));
      }
    }
    return node;
  };

  std::vector<OrderedJson> trees;
  std::vector<fs::path> files;
  for (int i = 0; i < 300; ++i) {
    OrderedJson root = OrderedJson::object();
    // Every fourth file asks for a long text as its first key, so long keys occur at the top level
    // too.
    for (int k = 0; k < 4; ++k) root[text(k == 0 && i % 4 == 0)] = tree(1);
    const fs::path file = machine_ / ("generated-" + std::to_string(i) + ".yaml");
    ASSERT_TRUE(write_yaml_config(file, root, "generated").ok());
    const auto read = read_managed_yaml(file, "generated", OrderedJson());
    ASSERT_TRUE(read.ok()) << read.error().message() << "\n" << yaml_text(root);
    EXPECT_EQ(*read, root) << yaml_text(root);
    // The move comes after the last use of root in this round; trees and files grow together so
    // that one index fits both.
    trees.push_back(std::move(root));
    files.push_back(file);
  }
  // Waits until all 300 files exist, so that PyYAML can read them in one batch.
  const std::vector<OrderedJson> by_pyyaml = read_all_with_pyyaml(files);
  // Must stop the test on a mismatch, as the loop below indexes by_pyyaml by the size of trees.
  ASSERT_EQ(by_pyyaml.size(), trees.size());
  for (std::size_t i = 0; i < trees.size(); ++i) EXPECT_EQ(by_pyyaml[i], trees[i]) << yaml_text(trees[i]);

  // What configure writes over a settings file with such keys reads back too.
  OrderedJson settings = OrderedJson::object();
  // With 1100 characters this key is past YAML's limit of 1024 for an implicit key.
  settings[std::string(1100, 'k')] = "long key";
  // Left unquoted, the colon and the hash in this key would start a value and a comment; the first
  // list item is a Unicode line separator.
  settings["x: y # z"] = OrderedJson::array({std::string("\xe2\x80\xa8"), 1e100});
  ASSERT_TRUE(write_yaml_config(paths_.settings, settings, "VA-vozez settings.yaml").ok());
  ASSERT_TRUE(configure().ok());
  const auto configured = read_managed_yaml(paths_.settings, "VA-vozez settings.yaml", OrderedJson());
  ASSERT_TRUE(configured.ok()) << configured.error().message();
  EXPECT_EQ((*configured)[std::string(1100, 'k')], "long key");
  EXPECT_EQ(read_with_pyyaml(paths_.settings), *configured);
}

TEST_F(VaConfig, RollbackPutsTheReportedBackupsBackInOrderAndStopsAtTheFirstFailure) {
  ASSERT_TRUE(configure().ok());
  // These are the texts that the backups of the second configure call will hold, so they are what
  // a rollback has to bring back.
  const std::string first_credentials = file_text(paths_.credentials);
  const std::string first_patch = file_text(paths_.mcp_patch);
  // Another capability and launcher change the credentials and the MCP patch, not the settings.
  launcher_ = (machine_ / "Program Files/Corvane/other/corvane_link_mcp.exe").string();
  auto second = configure("cvlink_" + std::string(70, 'B'));
  ASSERT_TRUE(second.ok()) << second.error().message();
  const DshDesktopRollbackRequest reported = second->backup_paths;
  // Neither the capability nor the launcher is part of the settings, so that file was not
  // rewritten and has no backup to report.
  ASSERT_FALSE(reported.settings_path);
  ASSERT_TRUE(reported.credentials_path && reported.patch_path);
  const std::string second_credentials = file_text(paths_.credentials);

  // A request without a single path is an error and not a rollback that succeeds with nothing to
  // do.
  EXPECT_EQ(rollback_dsh_desktop_config({}).error().message(), "没有可恢复的 VA-vozez 备份");

  // Only the patch: only zidero.patch.yml comes back, and its path is the answer.
  auto patch_only = rollback_dsh_desktop_config({std::nullopt, std::nullopt, reported.patch_path});
  // The request lists its paths as settings, credentials, patch.
  ASSERT_TRUE(patch_only.ok()) << patch_only.error().message();
  EXPECT_EQ(*patch_only, paths_.mcp_patch.string());
  EXPECT_EQ(file_text(paths_.mcp_patch), first_patch);
  EXPECT_EQ(file_text(paths_.credentials), second_credentials);

  // A source in another folder ends the rollback; the file restored before it stays restored.
  const fs::path elsewhere = machine_ / "elsewhere" / reported.patch_path->filename();
  ASSERT_TRUE(platform::create_dir_all(elsewhere.parent_path()).ok());
  ASSERT_TRUE(platform::write_file(elsewhere, "[]\n").ok());
  // The credentials come before the patch, so they are already restored when the patch source is
  // refused.
  auto refused = rollback_dsh_desktop_config({std::nullopt, reported.credentials_path, elsewhere});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "只能恢复 Corvane Zuro 在当前 VA-vozez MCP 配置目录创建的备份");
  // The call failed as a whole, yet the credentials have their first text again: a later failure
  // does not undo an earlier restore.
  EXPECT_EQ(file_text(paths_.credentials), first_credentials);
  EXPECT_EQ(file_text(paths_.mcp_patch), first_patch);

  // Each restore kept the file it replaced beside it.
  std::size_t before_rollback = 0;
  for (const fs::path& folder : {paths_.credentials.parent_path(), paths_.mcp_patch.parent_path()}) {
    const auto entries = platform::list_directory(folder);
    ASSERT_TRUE(entries.ok());
    for (const auto& entry : *entries) {
      if (entry.name.find(".before-rollback-") != std::string::npos) ++before_rollback;
    }
  }
  // One from the patch-only rollback and one from the credentials; the refused patch source left
  // none.
  EXPECT_EQ(before_rollback, 2u);

  // The command's argument: members are texts or null.
  EXPECT_TRUE(dsh_desktop_rollback_request_from_json(OrderedJson{{"patch_path", nullptr}}).ok());
  EXPECT_FALSE(dsh_desktop_rollback_request_from_json(OrderedJson{{"patch_path", 1}}).ok());
  EXPECT_FALSE(dsh_desktop_rollback_request_from_json(OrderedJson::array()).ok());
}

// A link with a backup's name in the right folder is refused, whatever it points to.
TEST_F(VaConfig, RollbackRefusesALinkWithABackupsName) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  // The first call creates the patch and the second, with another launcher, replaces it, which is
  // what produces a backup whose name can be copied.
  ASSERT_TRUE(configure().ok());
  launcher_ = (machine_ / "Program Files/Corvane/other/corvane_link_mcp.exe").string();
  auto second = configure("cvlink_" + std::string(70, 'B'));
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_TRUE(second->backup_paths.patch_path);
  const std::string patch = file_text(paths_.mcp_patch);
  const std::string backup_name = second->backup_paths.patch_path->filename().string();
  // Keeps the real name up to and including "backup-", whose 7 characters explain the number, then
  // adds "1-" and 32 hexadecimal digits. The name thus has a backup's shape, and the link is what
  // remains to be refused.
  const fs::path planted =
      second->backup_paths.patch_path->parent_path() /
      (backup_name.substr(0, backup_name.find("backup-") + 7) + "1-0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(platform::create_dir_all(machine_ / "elsewhere").ok());
  ASSERT_TRUE(platform::write_file(machine_ / "elsewhere" / "theirs.yml", "- planted: true\n").ok());
  ASSERT_TRUE(platform::testing::make_symlink(machine_ / "elsewhere" / "theirs.yml", planted).ok());
  auto linked = rollback_dsh_desktop_config({std::nullopt, std::nullopt, planted});
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(), "只能恢复 Corvane Zuro 在当前 VA-vozez MCP 配置目录创建的备份");
  // The refusal must come before the live file is replaced, so the patch still has its text from
  // the second call.
  EXPECT_EQ(file_text(paths_.mcp_patch), patch);
}

// The credentials file holds the capability: a private one stays private through the rewrite,
// and so does its backup.
TEST_F(VaConfig, APrivateCredentialsFileAndItsBackupStayPrivate) {
  CORVANE_SKIP_UNDER_WINE(
      "wine keeps of an access list only what the file's Unix mode holds, so rules set on an existing file "
      "do not read back");
  ASSERT_TRUE(configure().ok());
  // Set after the first call has created the file; the new capability in the next call then forces
  // a rewrite and a backup of it.
  ASSERT_TRUE(platform::set_permissions(paths_.credentials, 0600).ok());
  auto second = configure("cvlink_" + std::string(70, 'B'));
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_TRUE(second->backup_paths.credentials_path);
  // The mask keeps the nine permission bits and leaves out whatever else the mode holds.
  EXPECT_EQ(platform::file_metadata(paths_.credentials)->mode & 0777, 0600u);
  EXPECT_EQ(platform::file_metadata(*second->backup_paths.credentials_path)->mode & 0777, 0600u);
}

// Each step removes one obstacle, so the next refusal can only come from a later check, until the
// last call finds nothing in its way and writes.
TEST_F(VaConfig, CommandChecksGateGenerationProfileAndModels) {
  auto state =
      make_app_state({}, make_token_cell(), make_token_cell(), make_settings_cell({}), nullptr, nullptr);
  AiToolInputs inputs;
  // These functions supply the models, capability and launcher from the fixture, so the commands
  // need no server or installed launcher.
  inputs.models = [this]() -> boost::asio::awaitable<Result<std::vector<ModelCatalogEntry>>> {
    co_return models_;
  };
  inputs.capability = []() -> Result<std::string> { return kCapability; };
  inputs.launcher = [this]() -> Result<std::string> { return launcher_; };

  // Holding the gate here plays the part of another operation under way; both commands must refuse
  // at once and not wait.
  auto held = state->llm_config_operation_gate->try_acquire();
  EXPECT_EQ(run(configure_dsh_desktop_command(state, 0, inputs)).error().message(),
            "LLM_CONFIG_OPERATION_IN_PROGRESS");
  EXPECT_EQ(run(ensure_cv_buddy_installed_command(state, std::nullopt)).error().message(),
            "LLM_CONFIG_OPERATION_IN_PROGRESS");
  // Without this release every call below would end with the same in-progress error.
  held->release();
  // The second argument is the generation the caller believes in: 5 does not match this new state,
  // while 0 gets past the check in the calls below.
  EXPECT_EQ(run(configure_dsh_desktop_command(state, 5, inputs)).error().message(), "AUTH_OPERATION_STALE");
  ASSERT_TRUE(platform::remove_file(package_path()).ok());
  EXPECT_EQ(run(configure_dsh_desktop_command(state, 0, inputs)).error().message(), "CV_BUDDY_NOT_READY");
  // Puts the package removed above back, as otherwise the next call would stop at the profile
  // check before it reached the models.
  write_package(fresh_cv_buddy_profile());
  auto no_models = inputs;
  no_models.models = []() -> boost::asio::awaitable<Result<std::vector<ModelCatalogEntry>>> {
    co_return std::vector<ModelCatalogEntry>{};
  };
  // An empty model list is an error, so a configuration without models is not written.
  EXPECT_EQ(run(configure_dsh_desktop_command(state, 0, no_models)).error().message(),
            "当前账号没有可配置的私有模型");
  auto answer = run(configure_dsh_desktop_command(state, 0, inputs));
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ((*answer)["changed"], true);
  // The calls refused after the release did not block the ones that followed them, so the gate is
  // free again after failures as well as after this success.
  EXPECT_FALSE(state->llm_config_operation_gate->is_held()) << "released when the command ended";
}

}  // namespace
}  // namespace corvane::client
