// A scripted MCP tool server on its standard streams, for the transport and
// client tests. It answers initialize, tools/list and tools/call; the tools
// misbehave on command.
//
// Options:
//   --record FILE        append every line received to FILE
//   --capabilities JSON  the capabilities of the initialize answer
//   --no-initialize      never answer initialize
//   --ignore-eof         keep running after standard input ends
//   --stderr TEXT        write TEXT and a line feed to standard error at start
//   --stderr-size N      write one line of N bytes to standard error at start
//   --stdout-size N      write one line of N bytes ('a') to standard output at
//                        start, then the line "after"
//   --exit-at-start CODE exit with CODE before reading anything
//   --endless-pages      every tools/list page names a further page
//   --extra-tool NAME    one more tool of that name in the list (any name)
//   --escapee            leave a child behind that has left the group and the
//                        session (setsid) and holds the standard streams
//
// The tool list comes in two pages: the first names the second by
// "nextCursor".
//
// Tools (arguments in parentheses):
//   echo (text)           one text item with the text
//   env (name)            one text item with the variable's value or "<unset>"
//   raw_result (result)   the given value as the call's whole result
//   rpc_error (message)   a JSON-RPC error answer of code -32000
//   garbage               a line that is not JSON, then the echo answer
//   unreadable            an answer to the call nested too deep to be read
//                         (not listed, like the hostile tools below it)
//   huge (size)           a text item of size bytes
//   hang                  never answers
//   hold / release        hold is answered only once release has come
//   notify                sends notifications/tools/list_changed, then answers
//   ask (method)          sends a request to the client and answers with the
//                         client's response line
//   stderr (text, size)   writes text (or size bytes) to standard error
//   leak (name)           writes the variable's value to standard error and
//                         answers with a JSON-RPC error that holds it
//   leak_escaped (name)   writes the value to standard error as encoders
//                         that escape "/" and all beyond ASCII do, in lower
//                         and in upper hex, then as it is split over two
//                         lines before its last 10 bytes; answers with a
//                         text of JSON that holds the lower-hex spelling
//   flood (size)          writes size bytes to standard error in lines of
//                         1000, then the line "flood end"
//   crash                 exits with status 3 at once
//   close_stdout          closes standard output and keeps running
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace {

std::mutex out_mu;
bool stdout_closed = false;

void WriteLine(const std::string& line) {
  std::lock_guard lock(out_mu);
  if (stdout_closed) return;
  std::string s = line + "\n";
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Send(const Json& j) { WriteLine(j.dump(-1, ' ', false, Json::error_handler_t::replace)); }

Json Result(const Json& id, Json result) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

Json Text(const std::string& text) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
}

std::vector<std::string> extra_tools;

Json ToolList() {
  Json tools = Json::array();
  for (const auto& name : extra_tools) {
    tools.push_back(Json{{"name", name}, {"description", "an extra tool"}, {"inputSchema", Json{{"type", "object"}}}});
  }
  for (const char* name : {"echo", "env", "raw_result", "rpc_error", "garbage", "huge", "hang", "hold", "release",
                           "notify", "ask", "stderr", "crash", "close_stdout"}) {
    tools.push_back(Json{{"name", name},
                         {"description", std::string("the ") + name + " tool"},
                         {"inputSchema", Json{{"type", "object"}}}});
  }
  return tools;
}

std::string StrArg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// "/" as "\/", every character beyond ASCII as "\uXXXX" (a surrogate pair
// beyond the first plane).
std::string Escaped(const std::string& v, bool upper) {
  std::string out;
  auto hex = [&](unsigned cp) {
    char buf[8];
    std::snprintf(buf, sizeof buf, upper ? "\\u%04X" : "\\u%04x", cp);
    out += buf;
  };
  for (size_t i = 0; i < v.size();) {
    const auto b = static_cast<unsigned char>(v[i]);
    if (b < 0x80) {
      out += b == '/' ? std::string("\\/") : std::string(1, v[i]);
      ++i;
      continue;
    }
    const size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    unsigned cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len && i + k < v.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(v[i + k]) & 0x3F);
    if (cp > 0xFFFF) {
      hex(0xD800 + ((cp - 0x10000) >> 10));
      hex(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      hex(cp);
    }
    i += len;
  }
  return out;
}

size_t SizeArg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_number() ? it->get<size_t>() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string record;
  Json capabilities = Json{{"tools", Json{{"listChanged", true}}}};
  bool answer_initialize = true;
  bool ignore_eof = false;
  bool endless_pages = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--record") {
      record = next();
    } else if (a == "--capabilities") {
      capabilities = Json::parse(next());
    } else if (a == "--no-initialize") {
      answer_initialize = false;
    } else if (a == "--ignore-eof") {
      ignore_eof = true;
    } else if (a == "--stderr") {
      std::cerr << next() << std::endl;
    } else if (a == "--stderr-size") {
      std::cerr << std::string(std::stoul(next()), 'e') << std::endl;
    } else if (a == "--stdout-size") {
      WriteLine(std::string(std::stoul(next()), 'a'));
      WriteLine("after");
    } else if (a == "--extra-tool") {
      extra_tools.push_back(next());
    } else if (a == "--endless-pages") {
      endless_pages = true;
    } else if (a == "--exit-at-start") {
      return std::stoi(next());
    } else if (a == "--escapee") {
      if (::fork() == 0) {
        ::setsid();
        while (true) ::pause();
      }
    }
  }

  std::optional<Json> held_id;
  bool released_early = false;
  std::optional<Json> pending_ask;  // id of the tools/call waiting for the client's answer
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!record.empty()) {
      std::ofstream(record, std::ios::app) << line << "\n";
    }
    Json msg = Json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) continue;
    if (!msg.contains("method")) {
      // The client's answer to our own request.
      if (pending_ask) {
        Send(Result(*pending_ask, Text(line)));
        pending_ask.reset();
      }
      continue;
    }
    std::string method = msg.value("method", "");
    if (!msg.contains("id")) continue;  // notifications need no answer
    const Json id = msg["id"];
    if (method == "initialize") {
      if (!answer_initialize) continue;
      Send(Result(id, Json{{"protocolVersion", "2024-11-05"},
                           {"capabilities", capabilities},
                           {"serverInfo", Json{{"name", "fake-mcp"}, {"version", "0.1.2"}}}}));
    } else if (method == "tools/list") {
      Json params = msg.value("params", Json::object());
      std::string cursor = params.is_object() ? params.value("cursor", "") : "";
      if (endless_pages) {
        Send(Result(id, Json{{"tools", Json::array()}, {"nextCursor", cursor + "x"}}));
        continue;
      }
      Json all = ToolList();
      Json page = Json::array();
      const size_t half = all.size() / 2;
      for (size_t i = cursor.empty() ? 0 : half; i < (cursor.empty() ? half : all.size()); ++i) page.push_back(all[i]);
      Json result{{"tools", page}};
      if (cursor.empty()) result["nextCursor"] = "page-2";
      Send(Result(id, result));
    } else if (method == "tools/call") {
      Json params = msg.value("params", Json::object());
      std::string name = params.value("name", "");
      Json args = params.value("arguments", Json::object());
      if (name == "echo") {
        Send(Result(id, Text(StrArg(args, "text"))));
      } else if (name == "env") {
        const char* v = std::getenv(StrArg(args, "name").c_str());
        Send(Result(id, Text(v != nullptr ? v : "<unset>")));
      } else if (name == "raw_result") {
        Send(Result(id, args.value("result", Json())));
      } else if (name == "rpc_error") {
        Send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", -32000}, {"message", StrArg(args, "message")}}}});
      } else if (name == "garbage") {
        WriteLine("this is {not json");
        Send(Result(id, Text("after garbage")));
      } else if (name == "unreadable") {
        WriteLine(R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":)" + std::string(2000, '[') +
                  std::string(2000, ']') + "}");
      } else if (name == "huge") {
        Send(Result(id, Text(std::string(SizeArg(args, "size"), 'h'))));
      } else if (name == "hang") {
        // no answer
      } else if (name == "hold") {
        if (released_early) {
          Send(Result(id, Text("held")));
          released_early = false;
        } else {
          held_id = id;
        }
      } else if (name == "release") {
        Send(Result(id, Text("released")));
        if (held_id) {
          Send(Result(*held_id, Text("held")));
        } else {
          released_early = true;  // the hold is still on its way
        }
        held_id.reset();
      } else if (name == "notify") {
        Send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
        Send(Result(id, Text("notified")));
      } else if (name == "ask") {
        pending_ask = id;
        Send(Json{{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", StrArg(args, "method")}});
      } else if (name == "stderr") {
        std::string text = StrArg(args, "text");
        if (size_t n = SizeArg(args, "size"); n > 0) text = std::string(n, 's');
        std::cerr << text << std::endl;
        Send(Result(id, Text("written")));
      } else if (name == "leak") {
        const char* v = std::getenv(StrArg(args, "name").c_str());
        const std::string value = v != nullptr ? v : "";
        std::cerr << "leaking " << value << std::endl;
        Send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", -32000}, {"message", "rejected token " + value}}}});
      } else if (name == "leak_escaped") {
        const char* v = std::getenv(StrArg(args, "name").c_str());
        const std::string value = v != nullptr ? v : "";
        const size_t cut = value.size() > 10 ? value.size() - 10 : 0;
        std::cerr << "escaped " << Escaped(value, false) << "\nupper " << Escaped(value, true) << "\nsplit "
                  << value.substr(0, cut) << "\n" << value.substr(cut) << std::endl;
        Send(Result(id, Text("{\"token\":\"" + Escaped(value, false) + "\"}")));
      } else if (name == "flood") {
        const std::string line(999, 'f');
        for (size_t done = 0; done < SizeArg(args, "size"); done += 1000) std::cerr << line << '\n';
        std::cerr << "flood end" << std::endl;
        Send(Result(id, Text("written")));
      } else if (name == "crash") {
        std::_Exit(3);
      } else if (name == "close_stdout") {
        Send(Result(id, Text("closing")));
        std::lock_guard lock(out_mu);
        ::close(1);
        stdout_closed = true;
      } else {
        Send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", -32601}, {"message", "unknown tool"}}}});
      }
    } else {
      Send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", -32601}, {"message", "method not found"}}}});
    }
  }
  while (ignore_eof) ::pause();
  return 0;
}
