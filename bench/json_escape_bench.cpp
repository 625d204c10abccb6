// Escaping texts into JSON as the writer does (clean stretches passed eight
// bytes at a time) against a byte-by-byte escaper written the way the writer
// was before, over the texts answers carry: a transaction hash, a short
// message, a Portuguese message with accents, a 1 KiB ASCII text, and a
// text where every eighth byte needs escaping. Last, the POST /transaction
// answer's body, its message escaped once or again on every answer.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "platform/json/json_utf8.h"

namespace {

namespace json = kavo::json;

// Appends the escaped text to `out`, as the writer does.
void EscapeByteByByte(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  size_t i = 0;
  const auto flush = [&](size_t end) { out.append(s.substr(run, end - run)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      const size_t n = json::detail::DecodeUtf8(s, i, &cp);
      if (n == 0) {
        flush(i);
        out.append("\\ufffd");
        run = ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        flush(i);
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        run = i += n;
      } else {
        i += n;
      }
      continue;
    }
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '<':
        escape = "\\u003c";
        break;
      case '>':
        escape = "\\u003e";
        break;
      case '&':
        escape = "\\u0026";
        break;
      default:
        break;
    }
    if (escape == nullptr && c >= 0x20) {
      ++i;
      continue;
    }
    flush(i);
    if (escape != nullptr) {
      out.append(escape);
    } else {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
    run = ++i;
  }
  flush(i);
  out.push_back('"');
}

const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = {
      std::string("6a3c9f0e2b7d4e18a5c60f93d2b1e47c8a0d5f6b3e29c17d4a8b0e5f2c6d9a13"),
      std::string("mempool cheio"),
      std::string("Transação recebida no mempool"),
      std::string(1024, 'a'),
      [] {
        std::string text;
        for (int i = 0; i < 128; ++i) text += "abcdefg\"";
        return text;
      }(),
  };
  return texts;
}

void BM_EscapeWriter(benchmark::State& state) {
  const std::string& text = Texts()[static_cast<size_t>(state.range(0))];
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer writer(out);
    writer.String(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_EscapeByteByByte(benchmark::State& state) {
  const std::string& text = Texts()[static_cast<size_t>(state.range(0))];
  std::string out;
  for (auto _ : state) {
    out.clear();
    EscapeByteByByte(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// The answer's data record: a hash and a constant message.
struct Accepted {
  std::string hash;
  std::string message;
};
constexpr auto JsonFields(const Accepted*) {
  return std::tuple{json::Field{"hash", &Accepted::hash},
                    json::Field{"message", &Accepted::message}};
}
struct AcceptedEscaped {
  std::string hash;
  const json::Escaped* message;
};
constexpr auto JsonFields(const AcceptedEscaped*) {
  return std::tuple{json::Field{"hash", &AcceptedEscaped::hash},
                    json::Field{"message", &AcceptedEscaped::message}};
}

void BM_AcceptedMessageEscapedEachTime(benchmark::State& state) {
  const Accepted data{Texts()[0], Texts()[2]};
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer writer(out);
    writer.Value(data);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_AcceptedMessageEscapedOnce(benchmark::State& state) {
  static const json::Escaped message(Texts()[2]);
  const AcceptedEscaped data{Texts()[0], &message};
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer writer(out);
    writer.Value(data);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_EscapeWriter)->DenseRange(0, 4);
BENCHMARK(BM_EscapeByteByByte)->DenseRange(0, 4);
BENCHMARK(BM_AcceptedMessageEscapedEachTime);
BENCHMARK(BM_AcceptedMessageEscapedOnce);

}  // namespace
