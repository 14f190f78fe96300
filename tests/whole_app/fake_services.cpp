// The outside world of the whole-app test in one process: the ElevenLabs
// stand-in (token route, realtime transcription, speech synthesis) on the
// loopback port the app was built against, and the agent's gateway on a free
// port, which answers each signed turn 400 ms later with a status and a final
// reply posted to the turn's callback URL, signed with the reply secret.
// Everything that reaches them, and each reply posted, is written to standard
// output as one JSON line, stamped with the monotonic clock in milliseconds,
// so the driving script can check the chain and time its links. It runs
// until its standard input ends; a line there changes how a peer behaves:
// "gateway silent" / "gateway answers" (the gateway takes connections and
// never answers, or answers again), "tts silent" / "tts answers" (likewise
// for speech synthesis).
//
//   orvane-whole-app-fakes --provider-port 24890 --reply-audio reply.wav
//       --transcript "..." --reply "..." --subscription-secret S --reply-secret R
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "hermes/hmac.hpp"
#include "lib/json.hpp"
#include "net/url.hpp"
#include "tests/hermes/fake_gateway.hpp"
#include "tests/stt/realtime_fakes.hpp"

namespace orvane::whole_app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using stt::testing::FakeAction;
using stt::testing::FakeActions;

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

class EventLog {
public:
    void write(json::Value event) {
        event["at"] = now_ms();
        std::lock_guard lock(mutex_);
        std::cout << event.dump() << std::endl;
    }

private:
    std::mutex mutex_;
};

struct Options {
    std::uint16_t provider_port = 0;
    std::string reply_audio;
    std::string transcript = "hello orvane";
    std::string reply = "The fake agent heard you.";
    std::string subscription_secret = "subscription-secret";
    std::string reply_secret = "reply-secret";
    std::chrono::milliseconds reply_delay{400};
};

Options read_options(int argc, char** argv) {
    std::map<std::string, std::string> values;
    for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
    Options options;
    if (values.count("--provider-port"))
        options.provider_port = static_cast<std::uint16_t>(std::stoi(values["--provider-port"]));
    if (values.count("--reply-audio")) options.reply_audio = values["--reply-audio"];
    if (values.count("--transcript")) options.transcript = values["--transcript"];
    if (values.count("--reply")) options.reply = values["--reply"];
    if (values.count("--subscription-secret")) options.subscription_secret = values["--subscription-secret"];
    if (values.count("--reply-secret")) options.reply_secret = values["--reply-secret"];
    return options;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Root mean square of 16-bit little-endian samples, 0 to 1.
double pcm_rms(const std::string& pcm) {
    const std::size_t count = pcm.size() / 2;
    if (count == 0) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto low = static_cast<unsigned char>(pcm[2 * i]);
        const auto high = static_cast<unsigned char>(pcm[2 * i + 1]);
        const double sample = static_cast<std::int16_t>(low | (high << 8)) / 32768.0;
        sum += sample * sample;
    }
    return std::sqrt(sum / static_cast<double>(count));
}

// The kit's servers take a free port; the app was built against a fixed
// one, so each connection there is relayed to the kit's server. While
// `silent` is set (when given), a new connection is not relayed: its bytes
// are read and dropped and nothing is ever answered, and `held` names the
// events that tell when it came and when the app let it go.
class PortRelay {
public:
    PortRelay(std::uint16_t listen_port, std::uint16_t target_port, const std::atomic<bool>* silent = nullptr,
              EventLog* log = nullptr, std::string held = {})
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), listen_port)),
          target_port_(target_port),
          silent_(silent),
          log_(log),
          held_(std::move(held)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~PortRelay() {
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto client = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
            if (silent_ && *silent_) asio::co_spawn(io_, hold(client), asio::detached);
            else asio::co_spawn(io_, relay(client), asio::detached);
        }
    }

    asio::awaitable<void> hold(std::shared_ptr<tcp::socket> client) {
        const double since = now_ms();
        log_->write({{"event", held_ + "_held"}});
        std::vector<char> buffer(64 * 1024);
        boost::system::error_code error;
        while (!error)
            co_await client->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        log_->write({{"event", held_ + "_released"}, {"heldMs", now_ms() - since}});
    }

    asio::awaitable<void> relay(std::shared_ptr<tcp::socket> client) {
        auto upstream = std::make_shared<tcp::socket>(io_);
        boost::system::error_code error;
        co_await upstream->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), target_port_),
                                         asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return;
        client->set_option(tcp::no_delay(true), error);
        upstream->set_option(tcp::no_delay(true), error);
        asio::co_spawn(io_, pump(client, upstream), asio::detached);
        asio::co_spawn(io_, pump(upstream, client), asio::detached);
    }

    static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
        std::vector<char> buffer(64 * 1024);
        boost::system::error_code error;
        for (;;) {
            const std::size_t n =
                co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
            if (error) break;
            co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                                       asio::redirect_error(asio::use_awaitable, error));
            if (error) break;
        }
        to->shutdown(tcp::socket::shutdown_send, error);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t target_port_;
    const std::atomic<bool>* silent_;
    EventLog* log_;
    std::string held_;
    std::thread thread_;
};

stt::testing::ElevenLabsScript transcription_script(const Options& options, EventLog& log) {
    stt::testing::ElevenLabsScript script;
    // A partial early on, then the whole sentence when the turn is committed.
    script.on_chunk = [&log, words = options.transcript](std::size_t chunk) -> FakeActions {
        if (chunk != 3) return {};
        log.write({{"event", "stt_partial"}});
        return {FakeAction::send(stt::testing::elevenlabs_partial(words.substr(0, words.find(' '))))};
    };
    script.on_commit = {FakeAction::send(stt::testing::elevenlabs_committed(options.transcript))};
    return script;
}

hermes::testing::FakeGatewayOptions gateway_options(const Options& options) {
    hermes::testing::FakeGatewayOptions gateway;
    gateway.subscription_secret = options.subscription_secret;
    gateway.reply_secret = options.reply_secret;
    // The replies are posted below, after the pause an agent takes to think.
    return gateway;
}

// Posts a status and then the final reply for `turn_body` to its callback
// URL, signed with the reply secret, as the agent does.
void post_replies(const Options& options, const std::string& turn_body, EventLog& log) {
    const auto turn = json::Value::parse(turn_body, nullptr, false);
    if (turn.is_discarded() || !turn["meta"]["callback_url"].is_string()) return;
    auto url = net::Url::parse(turn["meta"]["callback_url"].get<std::string>());
    if (!url.ok()) return;
    const std::string turn_id = turn.value("turn_id", "");
    const std::vector<std::pair<std::string, std::string>> replies = {
        {"status", "Thinking it over."},
        {"final", options.reply},
    };
    std::this_thread::sleep_for(options.reply_delay);
    for (std::size_t index = 0; index < replies.size(); ++index) {
        const auto& [kind, text] = replies[index];
        const std::string body = json::Value{{"kind", kind}, {"turn_id", turn_id}, {"text", text}}.dump();
        log.write({{"event", "reply_posted"}, {"index", index}, {"kind", kind}});
        const auto answer = hermes::testing::http_exchange(
            url->port_or_default(), "POST", url->target(),
            {{"Content-Type", "application/json"},
             {"x-webhook-signature", hermes::hmac::sign_webhook_body(options.reply_secret, body)}},
            body);
        log.write({{"event", "reply_answered"}, {"index", index}, {"kind", kind}, {"status", answer.status}});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Reports each audio chunk and commit the transcription stand-in has received.
void watch_transcription(const stt::testing::FakeElevenLabsRealtime& fake, EventLog& log,
                         const std::atomic<bool>& stopping) {
    std::size_t seen = 0;
    while (!stopping) {
        const auto chunks = fake.chunks();
        for (; seen < chunks.size(); ++seen) {
            const auto& chunk = chunks[seen];
            if (chunk.commit) log.write({{"event", "stt_commit"}, {"bytes", chunk.pcm.size()}});
            else log.write({{"event", "stt_audio"}, {"bytes", chunk.pcm.size()}, {"rms", pcm_rms(chunk.pcm)}});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Reports each turn the gateway took, and answers each accepted one.
void watch_gateway(hermes::testing::FakeGateway& gateway, const Options& options, EventLog& log,
                   const std::atomic<bool>& stopping) {
    std::size_t turns_seen = 0;
    std::vector<std::thread> replies;
    while (!stopping) {
        const auto turns = gateway.turns();
        for (; turns_seen < turns.size(); ++turns_seen) {
            const auto& turn = turns[turns_seen];
            json::Value headers = json::Value::object();
            for (const auto& [name, value] : turn.headers) headers[name] = value;
            log.write({{"event", "turn"},
                       {"target", turn.target},
                       {"signatureValid", turn.signature_valid},
                       {"headers", headers},
                       {"body", json::Value::parse(turn.body, nullptr, false)}});
            if (turn.signature_valid)
                replies.emplace_back([&options, &log, body = turn.body] { post_replies(options, body, log); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& thread : replies) thread.join();
}

int run(int argc, char** argv) {
    const Options options = read_options(argc, argv);
    if (options.provider_port == 0 || options.reply_audio.empty()) {
        std::cerr << "usage: orvane-whole-app-fakes --provider-port PORT --reply-audio FILE [--transcript TEXT]"
                     " [--reply TEXT] [--subscription-secret S] [--reply-secret R]\n";
        return 2;
    }
    const std::string audio = read_file(options.reply_audio);
    if (audio.empty()) {
        std::cerr << "cannot read the reply audio " << options.reply_audio << "\n";
        return 2;
    }

    EventLog log;
    std::atomic<bool> gateway_silent{false}, tts_silent{false};
    stt::testing::FakeElevenLabsRealtime provider(transcription_script(options, log));
    provider.server.on("POST", "/v1/text-to-speech/", [&](const testkit::RecordedRequest& request) {
        log.write({{"event", tts_silent ? "tts_held" : "tts"},
                   {"target", request.target},
                   {"apiKey", std::string(request.header("xi-api-key").value_or(""))},
                   {"body", json::Value::parse(request.body, nullptr, false)}});
        if (tts_silent) return testkit::Response{.fault = testkit::Fault::never_answer};
        auto answer = testkit::Response::bytes(200, "audio/wav", audio);
        // The answer goes out as this returns: the figures' first hop of the reply's way back.
        log.write({{"event", "tts_answer"}, {"bytes", audio.size()}});
        return answer;
    });
    provider.server.on("*", "/", [&log](const testkit::RecordedRequest& request) {
        log.write({{"event", "unexpected_request"}, {"method", request.method}, {"target", request.target}});
        return testkit::Response::json(404, R"({"detail":"not served by the whole-app fakes"})");
    });
    PortRelay relay(options.provider_port, provider.server.port());
    hermes::testing::FakeGateway gateway(gateway_options(options));
    PortRelay gateway_front(0, gateway.port(), &gateway_silent, &log, "gateway");

    std::atomic<bool> stopping{false};
    std::thread transcription_watch([&] { watch_transcription(provider, log, stopping); });
    std::thread gateway_watch([&] { watch_gateway(gateway, options, log, stopping); });
    log.write({{"event", "ready"}, {"gatewayPort", gateway_front.port()}, {"providerPort", options.provider_port}});

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "gateway silent" || line == "gateway answers") gateway_silent = line == "gateway silent";
        else if (line == "tts silent" || line == "tts answers") tts_silent = line == "tts silent";
        else continue;
        log.write({{"event", "mode"}, {"line", line}});
    }
    stopping = true;
    transcription_watch.join();
    gateway_watch.join();
    return 0;
}

}  // namespace orvane::whole_app

int main(int argc, char** argv) {
    try {
        return orvane::whole_app::run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "orvane-whole-app-fakes: " << error.what() << "\n";
        return 1;
    }
}
