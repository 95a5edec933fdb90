/*
 * Checks the JSON and YAML forms of typed blocks, messages and responses against exact text, and
 * checks that a failed decode changes nothing in its target. One shared sample list, built through
 * the Add calls, is compared with stored golden files in both formats, then decoded and written
 * again, so reader and writer are held to the same bytes. Tables of bad input pin the error texts,
 * whole or by prefix. The other tests cover what comparing blocks would miss, such as null against
 * an empty list, keys left out, and the flat form made from typed blocks.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/aiclient/content_blocks.h"
#include "pkg/aiclient/message.h"
#include "platform/yaml/yaml.h"

namespace tolvar::aiclient {
namespace {

// A file that can't be opened gives an empty string and no error, so callers assert that the text
// is not empty before they compare with it.
std::string ReadTestdata(const std::string& name) {
  // The tests run with the source folder in the environment; __FILE__ may be
  // relative to the build when the compiler cache rewrites it.
  const char* root = std::getenv("TOLVAR_SOURCE_DIR");
  // With the variable set to "/work" this gives "/work/src/pkg/aiclient/testdata". Only an unset
  // variable selects the fallback; one set to nothing leaves a path relative to the working
  // folder.
  const std::filesystem::path dir = root ? std::filesystem::path(root) / "src/pkg/aiclient/testdata"
                                         : std::filesystem::path(__FILE__).parent_path() / "testdata";
  // Binary mode keeps line ends as stored, which a byte-for-byte comparison needs on platforms
  // that translate them.
  std::ifstream in(dir / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Removes one newline at most: "a\n\n" becomes "a\n", so surplus blank lines in a golden file
// still show up as a difference.
std::string StripNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The sample behind both golden files, with each of the five block kinds at least once. Any change
// here must be made in mixed_blocks.json and mixed_blocks.yaml too. Order counts as well: the YAML
// test takes the tool use from index 4.
ContentBlocks MixedBlocks() {
  ContentBlocks blocks;
  blocks.AddMessage("Grüße, 世界 🚀 \"quoted\" line\nnext");
  blocks.AddImageBase64("image/png", "iVBORw0KGgo=");
  blocks.AddDocumentURL("application/pdf", "https://example.invalid/a.pdf");
  blocks.AddPDFBase64("JVBERi0xLjQ=");
  // The arguments hold strings that YAML could take for a number or a boolean ("123", "yes"), an
  // empty string, a null, and nested empty containers. Each would change its kind if a writer left
  // out quotes or a reader guessed.
  blocks.AddToolUse("toolu_01", "files_read",
                    Json::parse(R"({"s":"123","empty":"","i":42,"neg":-7,"f":0.5,"t":true,"n":null,)"
                                R"("list":[1,"two",false,null],"obj":{"deep":{"x":[],"y":{}}},"yes":"yes"})"));
  blocks.AddToolResult("toolu_01", "permission denied", true);
  // The counterpart of the result before it: empty content and a false flag, the values whose keys
  // are left out when written.
  blocks.AddToolResult("toolu_02", "", false);
  return blocks;
}

TEST(ContentBlocksJsonTest, GoldenRoundTripsByteForByte) {
  // ToJSON ends without a newline, while the stored text file may have one.
  const std::string golden = StripNewline(ReadTestdata("mixed_blocks.json"));
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(MixedBlocks().ToJSON(), golden);

  ContentBlocks decoded;
  ASSERT_TRUE(decoded.FromJSON(golden));
  EXPECT_EQ(decoded, MixedBlocks());
  // Writing the decoded list again checks the bytes themselves, which equality of the blocks does
  // not.
  EXPECT_EQ(decoded.ToJSON(), golden);
}

TEST(ContentBlocksJsonTest, DecodeErrorsLeaveTargetUntouched) {
  struct Case {
    const char* input;
    const char* error;  // a prefix when it ends in ": "
  };
  // A bare object is decoded like a list of one, so some inputs have no brackets. A null item and
  // an item without "type" both end as an unknown type with an empty name. In the fourth input the
  // first block is good and the second is not, which shows that blocks decoded before the failure
  // are dropped too.
  const Case cases[] = {
      {R"({"type":"video"})", "unknown content type: video"},
      {R"([{"text":"x"}])", "unknown content type: "},
      {R"([null])", "unknown content type: "},
      {R"([{"type":"text"},{"type":"nope"}])", "unknown content type: nope"},
      {R"([{"type":5}])",
       "failed to unmarshal content type: cannot unmarshal number into field ContentBlockType.type of type string"},
      {R"([7])", "failed to unmarshal content type: cannot unmarshal number into value of type ContentBlockType"},
      {R"([{"type":"text","text":1}])",
       "failed to unmarshal text content: cannot unmarshal number into field TextContent.text of type string"},
      {R"({"type":"image","source":"x"})",
       "failed to unmarshal image content: cannot unmarshal string into value of type FileSource"},
      {R"({"type":"document","source":{"data":3}})",
       "failed to unmarshal document content: cannot unmarshal number into field FileSource.data of type string"},
      {R"({"type":"tool_use","id":[]})",
       "failed to unmarshal tool use content: cannot unmarshal array into field ToolUseContent.id of type string"},
      {R"({"type":"tool_result","is_error":"true"})",
       "failed to unmarshal tool result content: cannot unmarshal string into field ToolResultContent.is_error "
       "of type bool"},
      {R"([{"type":"text"},)", "failed to unmarshal content blocks: "},
      {"", "failed to unmarshal content blocks: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ContentBlocks target;
    // Existing content makes a partial write visible; an empty target could not show that it had
    // been cleared.
    target.AddMessage("kept");
    Status s = target.FromJSON(c.input);
    ASSERT_FALSE(s);
    std::string want = c.error;
    // "unknown content type: " also ends in ": ", but there it is the whole message, as the type
    // is empty. It is therefore compared exactly, while "failed to unmarshal content blocks: " is
    // only matched at the start.
    if (want.ends_with(": ") && want != "unknown content type: ") {
      EXPECT_TRUE(s.error().message().starts_with(want)) << s.error().message();
    } else {
      EXPECT_EQ(s.error().message(), want);
    }
    // Asserted, not just expected, since the next line indexes the list.
    ASSERT_EQ(target.content.size(), 1u);
    EXPECT_EQ(target.content[0], Block(TextContent{"kept"}));
  }
}

TEST(ContentBlocksJsonTest, SingleObjectNullAndEmptyForms) {
  ContentBlocks one;
  ASSERT_TRUE(one.FromJSON(R"({"type":"tool_result","tool_use_id":"t1"})"));
  ASSERT_EQ(one.content.size(), 1u);
  EXPECT_EQ(one.content[0], Block(ToolResultContent{"t1", "", false}));
  // Empty content and a false flag are left out.
  EXPECT_EQ(one.ToJSON(), R"([{"type":"tool_result","tool_use_id":"t1"}])");

  // Reading null into a filled list must clear both the blocks and the mark that it once held
  // some. If the mark stayed, the last dump here would be "[]" and not "null".
  ContentBlocks never;
  EXPECT_EQ(never.ToJSON(), "null");
  ContentBlocks back;
  back.AddMessage("x");
  ASSERT_TRUE(back.FromJSON(never.ToJSON()));
  EXPECT_TRUE(back.IsEmpty());
  EXPECT_EQ(back.ToJSON(), "null");

  // Decoding "[]" counts as having been given a list, so it is written back as "[]" although it
  // holds no block, just like the null case above.
  ContentBlocks decoded_empty;
  ASSERT_TRUE(decoded_empty.FromJSON("[]"));
  EXPECT_EQ(decoded_empty.ToJSON(), "[]");
}

TEST(ContentBlocksTest, OperationsAndFlatForm) {
  ContentBlocks blocks;
  // An empty list has no last block that could be a tool result, so it counts as completed.
  EXPECT_TRUE(blocks.HasCompleted());
  Message empty = blocks.ToAPIMessage("assistant");
  // The one block added for an empty list has empty text, and the flat writer drops empty text, so
  // only "type" remains.
  EXPECT_EQ(empty.ToJSON(), R"({"role":"assistant","content":[{"type":"text"}]})");

  // The Add calls chain because they return the list. AddToolResult returns a copy of its block
  // instead and so can only end a chain.
  blocks.AddMessage("hi").AddToolUse("t1", "fs_read", Json{{"path", "/a"}});
  ToolResultContent r = blocks.AddToolResult("t1", "out", true);
  EXPECT_EQ(r, (ToolResultContent{"t1", "out", true}));
  EXPECT_FALSE(blocks.HasCompleted());
  // Only the last block decides: the tool result is still in the list, but with an image after it
  // the list is completed again.
  blocks.AddImageURL("image/jpeg", "https://example.invalid/i.jpg");
  EXPECT_TRUE(blocks.HasCompleted());
  blocks.AddDocumentBase64("text/plain", "aGk=");

  // In the flat form a tool use carries its id, name and input inside a one-element "tool_calls"
  // list with the type "function", where the typed form has them in the block itself.
  EXPECT_EQ(DumpJson(ToJson(blocks.ToAPIMessage("user"))),
            R"({"role":"user","content":[{"type":"text","text":"hi"},)"
            R"({"type":"tool_use","tool_calls":[{"id":"t1","type":"function","name":"fs_read","input":{"path":"/a"}}]},)"
            R"({"type":"tool_result","tool_use_id":"t1","content":"out","is_error":true},)"
            R"({"type":"image","source":{"type":"url","media_type":"image/jpeg","data":"https://example.invalid/i.jpg"}},)"
            R"({"type":"document","source":{"type":"base64","media_type":"text/plain","data":"aGk="}}]})");
}

// Typed blocks go out as their bare array but come back as a generic Json value. The two messages
// therefore hold different variant alternatives, and the test compares their text, not the
// messages.
TEST(MessageJsonTest, ContentFormsAndGenericReadBack) {
  Message m{.role = "user", .content = MixedBlocks()};
  std::string text = m.ToJSON();
  EXPECT_EQ(text, R"({"role":"user","content":)" + MixedBlocks().ToJSON() + "}");

  Message back;
  ASSERT_TRUE(back.FromJSON(text));
  EXPECT_EQ(back.role, "user");
  ASSERT_TRUE(std::holds_alternative<Json>(back.content));
  EXPECT_EQ(back.ToJSON(), text);

  // The wrong kind for "role" must fail without clearing the role already there.
  Message keep{.role = "kept"};
  EXPECT_FALSE(keep.FromJSON(R"({"role":3})"));
  EXPECT_EQ(keep.role, "kept");
  EXPECT_EQ((Message{.role = "assistant", .content = Json("plain")}).ToJSON(),
            R"({"role":"assistant","content":"plain"})");
}

TEST(MessageResponseJsonTest, KeysOmissionsAndRoundTrip) {
  MessageResponse r{.content = {ContentBlock{.type = "text", .text = "hello"},
                                ContentBlock{.type = "tool_use",
                                             .tool_calls = {{.id = "c", .type = "function", .name = "n",
                                                             .input = Json{{"k", 1}}}}}},
                    .id = "msg_1",
                    .model = "claude-x",
                    .role = "assistant",
                    .stop_reason = "end_turn",
                    .type = "message",
                    .usage = {12, 34}};
  // Inside a block, empty fields have no key, while the response writes all of its own, including
  // "stop_sequence" as null.
  const char* want =
      R"({"content":[{"type":"text","text":"hello"},{"type":"tool_use","tool_calls":[{"id":"c","type":"function",)"
      R"("name":"n","input":{"k":1}}]}],"id":"msg_1","model":"claude-x","role":"assistant","stop_reason":"end_turn",)"
      R"("stop_sequence":null,"type":"message","usage":{"input_tokens":12,"output_tokens":34}})";
  EXPECT_EQ(DumpJson(ToJson(r)), want);
  MessageResponse back;
  ASSERT_TRUE(FromJson(Json::parse(want), back));
  EXPECT_EQ(back, r);
  // A fraction is refused for a token count, not rounded. The target still holds the response
  // decoded just before, so the check after it proves that nothing was overwritten.
  EXPECT_FALSE(FromJson(Json::parse(R"({"usage":{"input_tokens":1.5}})"), back));
  EXPECT_EQ(back, r);

  // "messageID" is written even when empty, while an empty model, an empty call list and unset
  // usage leave no key.
  StreamingCallbackData chunk{.type = "chunk", .content = " piece "};
  EXPECT_EQ(DumpJson(ToJson(chunk)), R"({"type":"chunk","content":" piece ","messageID":""})");
  StreamingCallbackData done{.type = "complete", .model = "m", .usage = Usage{1, 2}};
  EXPECT_EQ(DumpJson(ToJson(done)),
            R"({"type":"complete","content":"","messageID":"","model":"m","usage":{"input_tokens":1,"output_tokens":2}})");
}

// A document read from a file keeps the file's name through every stored and
// sent form; one without a name stays without the key.
TEST(ContentBlocksTest, ADocumentKeepsTheNameOfItsFile) {
  // Two equal documents, of which only the first gets a title, show the key present and absent in
  // one dump. The title is set on the record because AddPDFBase64 takes only the data.
  ContentBlocks blocks;
  blocks.AddPDFBase64("JVBERi0xLjQ=");
  blocks.AddPDFBase64("JVBERi0xLjQ=");
  std::get<DocumentContent>(blocks.content[0]).title = "Quarterly Report.pdf";
  EXPECT_EQ(blocks.ToJSON(),
            R"([{"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBERi0xLjQ="},)"
            R"("title":"Quarterly Report.pdf"},)"
            R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBERi0xLjQ="}}])");
  ContentBlocks from_json;
  ASSERT_TRUE(from_json.FromJSON(blocks.ToJSON()));
  EXPECT_EQ(from_json, blocks);

  // The conversation file's writer and the generic one give the same text.
  yaml::Emitter out;
  // WriteYaml sends text and files to the emitter directly and ToYAML goes through a Json value,
  // so this comparison keeps the two paths from drifting apart.
  blocks.WriteYaml(out);
  const std::string written = out.Finish();
  EXPECT_EQ(written, blocks.ToYAML());
  ContentBlocks from_yaml;
  ASSERT_TRUE(from_yaml.FromYAML(written));
  EXPECT_EQ(from_yaml, blocks);
}

TEST(ContentBlocksYamlTest, GoldenRoundTripsByteForByte) {
  const std::string golden = ReadTestdata("mixed_blocks.yaml");
  ASSERT_FALSE(golden.empty());
  // Compared without stripping a newline, unlike the JSON golden: the emitter's final line end is
  // part of the expected text.
  EXPECT_EQ(MixedBlocks().ToYAML(), golden);

  ContentBlocks decoded;
  ASSERT_TRUE(decoded.FromYAML(golden));
  EXPECT_EQ(decoded, MixedBlocks());
  EXPECT_EQ(decoded.ToYAML(), golden);
  // Strings that look like other scalars stay strings.
  const Json& input = std::get<ToolUseContent>(decoded.content[4]).input;
  EXPECT_EQ(input["s"], Json("123"));
  EXPECT_EQ(input["yes"], Json("yes"));
  EXPECT_EQ(input["empty"], Json(""));
  EXPECT_TRUE(input["n"].is_null());
}

TEST(ContentBlocksYamlTest, DecodeErrorsLeaveTargetUntouched) {
  struct Case {
    const char* input;
    const char* error;  // a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"type: text\n", "expected sequence node for content blocks"},
      {"- type: text\n- type: video\n", "unknown content type in YAML: video"},
      {"- text: x\n", "unknown content type in YAML: "},
      {"- foo\n", "failed to unmarshal content type from YAML: line 1: cannot unmarshal !!str `foo` into "
                  "ContentBlockType"},
      {"- type: [a]\n", "failed to unmarshal content type from YAML: line 1: cannot unmarshal !!seq into string"},
      {"- type: text\n  text: {a: 1}\n",
       "failed to unmarshal text content from YAML: line 2: cannot unmarshal !!map into string"},
      {"- type: image\n  source: x\n",
       "failed to unmarshal image content from YAML: line 2: cannot unmarshal !!str `x` into FileSource"},
      {"- type: document\n  source:\n    data: [1]\n",
       "failed to unmarshal document content from YAML: line 3: cannot unmarshal !!seq into string"},
      {"- type: tool_use\n  id: {a: b}\n",
       "failed to unmarshal tool use content from YAML: line 2: cannot unmarshal !!map into string"},
      {"- type: tool_result\n  tool_use_id: t\n  is_error: maybe\n",
       "failed to unmarshal tool result content from YAML: line 3: cannot unmarshal !!str `maybe` into bool"},
      {"- [\n", "yaml: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ContentBlocks target;
    target.AddMessage("kept");
    Status s = target.FromYAML(c.input);
    ASSERT_FALSE(s);
    std::string want = c.error;
    // As in the JSON test, the message for an empty type ends in ": " yet is complete, so it is
    // compared in full.
    if (want.ends_with(": ") && want != "unknown content type in YAML: ") {
      EXPECT_TRUE(s.error().message().starts_with(want)) << s.error().message();
    } else {
      EXPECT_EQ(s.error().message(), want);
    }
    ASSERT_EQ(target.content.size(), 1u);
    EXPECT_EQ(target.content[0], Block(TextContent{"kept"}));
  }
}

TEST(ContentBlocksYamlTest, NullEmptyAndLenientScalars) {
  // A list that never held a block is an empty sequence in YAML, where JSON has null.
  EXPECT_EQ(ContentBlocks().ToYAML(), yaml::Emit(Json::array()));

  // A key with nothing after it parses as a null node, which must empty the list and not fail as a
  // non-sequence.
  auto doc = yaml::Parse("role: user\ncontent:\n");
  ASSERT_TRUE(doc);
  ContentBlocks blocks;
  blocks.AddMessage("old");
  ASSERT_TRUE(blocks.FromYamlNode(*doc->Find("content")));
  EXPECT_TRUE(blocks.IsEmpty());

  // A plain scalar of another kind reads as its text; the false flag and
  // empty content are left out and read back as such.
  ASSERT_TRUE(blocks.FromYAML("- type: text\n  text: 123\n- type: tool_result\n  tool_use_id: t9\n"));
  EXPECT_EQ(blocks.content[0], Block(TextContent{"123"}));
  EXPECT_EQ(blocks.content[1], Block(ToolResultContent{"t9", "", false}));
  EXPECT_EQ(blocks.ToJSON(), R"([{"type":"text","text":"123"},{"type":"tool_result","tool_use_id":"t9"}])");
}

TEST(MessageYamlTest, MessageAndResponseForms) {
  ContentBlocks blocks;
  blocks.AddMessage("hi");
  Message m{.role = "user", .content = blocks};
  Message back;
  ASSERT_TRUE(back.FromYAML(m.ToYAML()));
  EXPECT_EQ(back.role, "user");
  // Read back without knowing the block types, the content is a generic value with the same keys
  // as the typed form.
  EXPECT_EQ(DumpJson(std::get<Json>(back.content)), R"([{"type":"text","text":"hi"}])");

  MessageResponse r{.content = {ContentBlock{.type = "tool_use",
                                             .tool_calls = {{.id = "c1", .type = "function", .name = "fs_read",
                                                             .input = Json{{"n", "42"}}}}},
                                ContentBlock{.type = "image", .source = ImageSource{"base64", "image/png", "AA=="}}},
                    .id = "msg_1",
                    .model = "m",
                    .role = "assistant",
                    .stop_reason = "tool_use",
                    .type = "message",
                    .usage = {7, 9}};
  // Each block lists all seven keys, filled or not, and the names have no underscores. A block
  // without a source shows null there, and one without calls an empty list.
  Json y = ToYamlValue(r);
  EXPECT_EQ(DumpJson(y),
            R"({"content":[{"type":"tool_use","text":"","toolcalls":[{"id":"c1","type":"function","name":"fs_read",)"
            R"("input":{"n":"42"}}],"source":null,"tooluseid":"","content":"","iserror":false},)"
            R"({"type":"image","text":"","toolcalls":[],"source":{"type":"base64","mediatype":"image/png",)"
            R"("data":"AA=="},"tooluseid":"","content":"","iserror":false}],"id":"msg_1","model":"m",)"
            R"("role":"assistant","stopreason":"tool_use","stopsequence":null,"type":"message",)"
            R"("usage":{"inputtokens":7,"outputtokens":9}})");
  MessageResponse read;
  ASSERT_TRUE(FromYAML(ToYAML(r), read));
  // Holds only if a null "source" is read as no source at all; an ImageSource with empty strings
  // would compare unequal.
  EXPECT_EQ(read, r);
  // "many" is no integer, so the read fails and the response from the previous read must survive.
  EXPECT_FALSE(FromYAML("usage:\n  inputtokens: many\n", read));
  EXPECT_EQ(read, r);
}

}  // namespace
}  // namespace tolvar::aiclient
