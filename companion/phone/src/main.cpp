// companion-phone: a test phone on the command line. It pairs with a
// computer's code and then runs the steps it is given, in order, as the
// phone app would: uploads, compression requests, job polls, downloads.
//
//   companion-phone --dir FOLDER [--uri CODE] [--events] STEP...
//     pair                 pair with the computer of --uri
//     reconnect            pair again with the stored computer, no token
//     upload FILE ID       upload FILE as transfer ID
//     compress ID PRESET   ask for a compression of transfer ID
//     wait JOB             poll JOB every 500 ms until it has ended
//     download ID DEST     download transfer ID to DEST
//     list                 every record of this phone on the computer
// "@job" stands for the last compression job, "@output" for the last
// finished job's output. Each step prints one JSON line on standard output
// with its result and its time in seconds; --events prints the client's
// events on standard error. The device key lives in memory only, so each
// run is a new device unless it pairs within the computer's window.

#include <malloc.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion_protocol/secure_storage.hpp"
#include "orvane_companion/client.hpp"
#include "platform/channel/channels.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"

namespace {

using nlohmann::json;
using orvane::companion::CompanionClient;
using platform::ui::Task;
namespace pc = platform::channel;

struct Options {
    std::string dir;
    std::string uri;
    bool events = false;
    std::deque<std::string> steps;
};

void print_line(FILE* to, const json& line) {
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

std::string take(std::deque<std::string>& steps, const char* step) {
    if (steps.empty()) throw std::runtime_error(std::string("missing argument of ") + step);
    std::string value = std::move(steps.front());
    steps.pop_front();
    return value;
}

Task<json> wait_for_job(CompanionClient* client, std::string job) {
    for (;;) {
        json record = co_await client->status(job);
        const std::string state = record.value("state", "");
        if (state == "complete") co_return record;
        if (state == "failed" || state == "error" || state == "interrupted")
            throw std::runtime_error("job " + job + " " + state + ": " + record.value("error", ""));
        co_await platform::ui::delay(std::chrono::milliseconds(500));
    }
}

Task<int> run_steps(CompanionClient* client, Options options) {
    std::string job, output;
    const auto named = [&](std::string value) {
        if (value == "@job") return job;
        if (value == "@output") return output;
        return value;
    };
    try {
        while (!options.steps.empty()) {
            const std::string step = take(options.steps, "steps");
            const auto started = std::chrono::steady_clock::now();
            json result;
            if (step == "pair") {
                result = co_await client->pair(options.uri);
            } else if (step == "reconnect") {
                result = co_await client->reconnect();
            } else if (step == "upload") {
                std::string file = take(options.steps, "upload");
                std::string id = named(take(options.steps, "upload"));
                result = co_await client->upload(std::move(file), std::move(id));
            } else if (step == "compress") {
                std::string id = named(take(options.steps, "compress"));
                std::string preset = take(options.steps, "compress");
                job = co_await client->requestCompression(std::move(id), std::move(preset));
                result = job;
            } else if (step == "wait") {
                result = co_await wait_for_job(client, named(take(options.steps, "wait")));
                output = result.value("outputTransferId", "");
            } else if (step == "download") {
                std::string id = named(take(options.steps, "download"));
                std::string destination = take(options.steps, "download");
                result = co_await client->download(std::move(id), std::move(destination));
            } else if (step == "list") {
                result = json(co_await client->listJobs());
            } else {
                throw std::runtime_error("unknown step " + step);
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            print_line(stdout, {{"step", step}, {"result", result}, {"seconds", seconds}});
        }
    } catch (const std::exception& e) {
        print_line(stderr, {{"failed", e.what()}});
        co_return 1;
    }
    co_return 0;
}

Task<> run_and_quit(CompanionClient* client, Options options) {
    const int code = co_await run_steps(client, std::move(options));
    client->dispose();
    QCoreApplication::exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    // Chunks pass through buffers of a few hundred KiB: keep them in the heap
    // rather than mapping and unmapping pages for every one.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    QCoreApplication app(argc, argv);
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            options.dir = argv[++i];
        } else if (arg == "--uri" && i + 1 < argc) {
            options.uri = argv[++i];
        } else if (arg == "--events") {
            options.events = true;
        } else {
            options.steps.push_back(arg);
        }
    }
    if (options.dir.empty() || options.steps.empty()) {
        std::fputs("usage: companion-phone --dir FOLDER [--uri CODE] [--events] STEP...\n", stderr);
        return 2;
    }

    // The phone's secret store: the native side's three calls over a map in
    // memory (the client checks keys and values before it asks).
    pc::QtMainQueue queue;
    pc::Messenger messenger{queue};
    std::map<std::string, std::string> store;
    pc::MethodChannel native(messenger.native(), "orvane/native");
    native.set_handler([&store](const pc::MethodCall& call, pc::Responder responder) {
        orvane::answer_secret_call_from(store, call, responder);
    });

    CompanionClient client(options.dir, orvane::NativeSecretStore(messenger.ui()));
    platform::ui::Subscription printing;
    if (options.events)
        printing = client.events().listen([](const orvane::companion::CompanionEvent& e) {
            print_line(stderr, {{"state", e.state}, {"id", e.id}, {"completed", e.completed}, {"total", e.total}, {"message", e.message}});
        });
    platform::ui::detach(run_and_quit(&client, std::move(options)));
    const int code = app.exec();
    native.set_handler({});
    return code;
}
