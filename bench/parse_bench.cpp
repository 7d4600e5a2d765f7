// Parser cost relative to the cheapest possible look at the same bytes. Both
// run alternately in one loop, so machine speed and load cancel out of the
// reported ratio; absolute times are only a by-product.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "beacond/http/http_message.h"
#include "beacond/http/parser.h"
#include "beacond/text/split.h"

namespace {

// Seven line ends, counting the blank line, so the baseline scan makes seven hits and one final
// miss.
constexpr std::string_view m_search =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 3\r\n"
    "ST: upnp:rootdevice\r\n"
    "USER-AGENT: Linux/6.1 UPnP/1.1 player/1.0\r\n"
    "\r\n";

// Nine line ends and longer header values, which shows how the ratio moves with the amount of text
// per line.
constexpr std::string_view get_request =
    "GET /description.xml HTTP/1.1\r\n"
    "Host: 198.51.100.2:50123\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

// Calls per clock reading. Many calls between two readings keep the cost of the clock itself small
// in both sums.
constexpr int batch = 64;

// A receive buffer refilled before every parse, since parsing writes into it.
struct receive_buffer {
    // Must be at least as large as the longest text above, since fill copies without a bounds
    // check.
    char bytes[2048];
    void fill(std::string_view wire) { std::memcpy(bytes, wire.data(), wire.size()); }
};

// The same copy, then one memchr pass over every line end.
int scan_lines(receive_buffer* buffer, std::string_view wire) {
    buffer->fill(wire);
    int lines = 0;
    const char* position = buffer->bytes;
    const char* end = buffer->bytes + wire.size();
    while (const void* hit =
               std::memchr(position, '\n', static_cast<std::size_t>(end - position))) {
        ++lines;
        // Continues behind the hit, otherwise the same line end would be found forever. After the
        // last one the remaining length is 0 and memchr returns null.
        position = static_cast<const char*>(hit) + 1;
    }
    return lines;
}

// Copying the text and freeing the message are both part of the measured time. The copy is in the
// baseline too, the freeing is not.
void parse_once(receive_buffer* buffer, std::string_view wire) {
    buffer->fill(wire);
    beacond::http_message* message =
        beacond::parse_http_message(buffer->bytes, 0, static_cast<std::int32_t>(wire.size()));
    benchmark::DoNotOptimize(message);
    beacond::free_http_message(message);
}

void split_once(receive_buffer* buffer, std::string_view wire) {
    buffer->fill(wire);
    beacond::token_list* lines =
        beacond::split_string(buffer->bytes, 0, static_cast<std::int32_t>(wire.size()), "\r\n");
    // Keeps the result observable, so the compiler cannot drop the split as unused work.
    benchmark::DoNotOptimize(lines);
    beacond::free_token_list(lines);
}

// The measured function is a template argument, so each instantiation has a fixed call target that
// the compiler can inline, as it can the baseline's.
template <void (*measured)(receive_buffer*, std::string_view)>
void against_memchr_scan(benchmark::State& state, std::string_view wire) {
    using clock = std::chrono::steady_clock;
    receive_buffer buffer;
    clock::duration measured_time{};
    clock::duration baseline_time{};
    for (auto _ : state) {
        const clock::time_point start = clock::now();
        for (int i = 0; i < batch; ++i) {
            measured(&buffer, wire);
            // Makes the compiler assume that memory is read here, so the buffer writes of one
            // round cannot be merged with the next.
            benchmark::ClobberMemory();
        }
        const clock::time_point middle = clock::now();
        for (int i = 0; i < batch; ++i) {
            benchmark::DoNotOptimize(scan_lines(&buffer, wire));
            benchmark::ClobberMemory();
        }
        // The middle reading ends the first batch and starts the second, so no time between the
        // two batches goes uncounted.
        baseline_time += clock::now() - middle;
        measured_time += middle - start;
    }
    // Both sums use the same clock and the same number of calls, so units and batch size cancel. A
    // value of 5 means five times the cost of the copy and scan.
    state.counters["per_memchr_scan"] =
        static_cast<double>(measured_time.count()) / static_cast<double>(baseline_time.count());
}

void parse_m_search(benchmark::State& state) {
    against_memchr_scan<parse_once>(state, m_search);
}
void parse_get(benchmark::State& state) {
    against_memchr_scan<parse_once>(state, get_request);
}
void split_m_search_lines(benchmark::State& state) {
    against_memchr_scan<split_once>(state, m_search);
}
void split_get_lines(benchmark::State& state) {
    against_memchr_scan<split_once>(state, get_request);
}

BENCHMARK(parse_m_search);
BENCHMARK(parse_get);
BENCHMARK(split_m_search_lines);
BENCHMARK(split_get_lines);

}  // namespace
