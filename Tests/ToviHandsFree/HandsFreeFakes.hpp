/*
 * Stands in for the hands-free program's platform pieces so tests can drive it without Bluetooth
 * or sound. FakeRole hands out FakeDevices that log each command into a shared DeviceRecord,
 * FakeDevices serves a paired list and connection results, and FakeAudioFactory makes
 * FakeCallAudio bridges that log into AudioRecords. Each asynchronous answer is posted to a
 * dispatch queue, either at once or when the test calls release(), so nothing reaches the program
 * until the ManualExecutor runs the queue. The records are shared_ptrs kept in the fakes' vectors,
 * so a test can still read them and fire their events after the program has dropped the object.
 * Harness wires the fakes into HandsFree, PairedDevices, BluetoothAsk and Commands and gathers
 * what they output.
 */
#pragma once

#include "Platform/CallAudio/CallAudio.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"
#include "ToviHandsFree/BluetoothDevices.hpp"
#include "ToviHandsFree/Commands.hpp"
#include "ToviHandsFree/HandsFreeRole.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tovi::handsfree::fakes {

// What a fake device was told, in order ("connect", "accept", "end", "to computer", "to phone",
// "disconnect", "dropped").
struct DeviceRecord {
    std::string address;
    // The callbacks the program handed to makeDevice; tests call them to play the device reporting
    // connection, call and audio events.
    HandsFreeDevice::Events events;
    std::vector<std::string> calls;
    // Read back through isConnected() and hasAudio(), so a test sets these to change what the
    // program sees on its next look.
    bool connected = false;
    bool audio = false;
};

// Each command becomes a word appended to the shared record, and the two state queries only read
// flags the test sets.
class FakeDevice final : public HandsFreeDevice {
public:
    explicit FakeDevice(std::shared_ptr<DeviceRecord> record) : record_(std::move(record)) {}
    // Logging "dropped" here lets tests tell a device that was only destroyed apart from one told
    // to disconnect first.
    ~FakeDevice() override { record_->calls.push_back("dropped"); }
    void connect() override { record_->calls.push_back("connect"); }
    void disconnect() override { record_->calls.push_back("disconnect"); }
    void acceptCall() override { record_->calls.push_back("accept"); }
    void endCall() override { record_->calls.push_back("end"); }
    void transferAudioToComputer() override { record_->calls.push_back("to computer"); }
    void transferAudioToPhone() override { record_->calls.push_back("to phone"); }
    bool isConnected() const override { return record_->connected; }
    bool hasAudio() const override { return record_->audio; }
    std::optional<std::string> address() const override { return record_->address; }

private:
    std::shared_ptr<DeviceRecord> record_;
};

// The role answers each hold() through the queue, at once or when the test releases it.
class FakeRole final : public HandsFreeRole {
public:
    explicit FakeRole(dispatch::Queue& queue) : queue_(queue) {}

    // Counts the request and parks the answer; with deferred unset it is posted at once, otherwise
    // it waits for the test's release().
    void hold(std::function<void(bool)> answer) override {
        ++holds;
        waiting_.push_back(std::move(answer));
        if (!deferred) {
            release();
        }
    }
    void release() {
        for (auto& answer : waiting_) {
            // held is captured when release() runs, not when hold() was called, so a test may
            // change held between the two and the later value is what the program gets.
            queue_.async([answer = std::move(answer), held = held] { answer(held); });
        }
        waiting_.clear();
    }
    // Refuses with nullptr while the role is not held; otherwise keeps a fresh record, with
    // connected and audio false, so the test can reach the device after handing it to the program.
    std::unique_ptr<HandsFreeDevice> makeDevice(const std::string& address,
                                                HandsFreeDevice::Events events) override {
        if (!held) {
            return nullptr;
        }
        devices.push_back(std::make_shared<DeviceRecord>(DeviceRecord{address, std::move(events), {}}));
        return std::make_unique<FakeDevice>(devices.back());
    }
    // Every lookup counts, found or not, so tests can check how often and for how long the program
    // retried.
    std::optional<int> callAudioDevice(const std::string& address) override {
        ++audioLookups;
        const auto found = audioDevices.find(address);
        return found == audioDevices.end() ? std::nullopt : std::optional(found->second);
    }

    bool held = true;
    // When set, answers wait in waiting_ until release() is called.
    bool deferred = false;
    int holds = 0;
    int audioLookups = 0;
    std::map<std::string, int> audioDevices;
    // In creation order, so back() is the newest device.
    std::vector<std::shared_ptr<DeviceRecord>> devices;

private:
    dispatch::Queue& queue_;
    std::vector<std::function<void(bool)>> waiting_;
};

// Paired devices answered through the queue, at once or when the test releases them.
class FakeDevices final : public BluetoothDevices {
public:
    explicit FakeDevices(dispatch::Queue& queue) : queue_(queue) {}

    // The lambda reads list when the executor runs it, not when it was queued, so the list
    // answered is whatever the test has set by then.
    void paired(std::function<void(PairedList)> answer) override {
        waiting_.push_back([this, answer = std::move(answer)] { answer(list); });
        if (!deferred) {
            release();
        }
    }
    // Logs the request first; whether and how it is answered depends on changesHang, connectWorks
    // and deferred.
    void connect(const std::string& address, std::function<void(bool)> answer) override {
        calls.push_back("connect " + address);
        change(std::move(answer));
    }
    void disconnect(const std::string& address, std::function<void(bool)> answer) override {
        calls.push_back("disconnect " + address);
        change(std::move(answer));
    }
    // Only the latest callback is kept; connectionChanged() does nothing until this has been
    // called.
    void watchConnections(std::function<void()> changed) override {
        calls.push_back("watch");
        changed_ = std::move(changed);
    }
    // The answers asked for so far, in the order asked or the newest first.
    void release(bool newestFirst = false) {
        // Reversing before posting lets a test deliver answers in the opposite order to the
        // requests, since the queue runs them in the order posted.
        if (newestFirst) {
            std::reverse(waiting_.begin(), waiting_.end());
        }
        for (auto& answer : waiting_) {
            queue_.async(std::move(answer));
        }
        waiting_.clear();
    }
    // Posts a copy of the watcher, so it can fire any number of times.
    void connectionChanged() {
        if (changed_) {
            queue_.async(changed_);
        }
    }

    PairedList list;
    bool deferred = false;
    bool connectWorks = true;
    bool changesHang = false; // connections and disconnections are never answered
    std::vector<std::string> calls;

private:
    // Shared by connect and disconnect: a hung answer is kept in hung_ and never posted, leaving
    // the program waiting on it.
    void change(std::function<void(bool)> answer) {
        if (changesHang) {
            hung_.push_back(std::move(answer));
            return;
        }
        // connectWorks is captured at request time, unlike paired()'s list. For example, a
        // disconnect asked with connectWorks false, then connectWorks set true and a second
        // disconnect asked, answers "no" then "yes".
        waiting_.push_back([answer = std::move(answer), done = connectWorks] { answer(done); });
        if (!deferred) {
            release();
        }
    }

    dispatch::Queue& queue_;
    std::vector<std::function<void()>> waiting_;
    std::vector<std::function<void(bool)>> hung_;
    std::function<void()> changed_;
};

struct AudioRecord {
    int device = -1;
    std::vector<std::string> calls; // "muted 1", "stop"
};

// Records each mute change as "muted 1" or "muted 0" and each stop, and keeps the mute state for
// muted().
class FakeCallAudio final : public callaudio::CallAudio {
public:
    explicit FakeCallAudio(std::shared_ptr<AudioRecord> record) : record_(std::move(record)) {}
    void setMuted(bool muted) override {
        muted_ = muted;
        record_->calls.push_back(std::string("muted ") + (muted ? "1" : "0"));
    }
    bool muted() const override { return muted_; }
    void stop() override { record_->calls.push_back("stop"); }

private:
    std::shared_ptr<AudioRecord> record_;
    bool muted_ = false;
};

class FakeAudioFactory final : public callaudio::CallAudioFactory {
public:
    // With failure set, throws CallAudioError carrying that text and records no bridge; otherwise
    // records the device id it was made for, so tests can check which audio device was chosen.
    std::unique_ptr<callaudio::CallAudio> make(int device) override {
        if (failure) {
            throw callaudio::CallAudioError(*failure);
        }
        bridges.push_back(std::make_shared<AudioRecord>(AudioRecord{device, {}}));
        return std::make_unique<FakeCallAudio>(bridges.back());
    }

    std::optional<std::string> failure;
    std::vector<std::shared_ptr<AudioRecord>> bridges;
};

// The program's logic over the fakes on virtual time: lines in, lines and notes out.
struct Harness {
    // Members are built in declaration order, so the executor and queue exist before the fakes
    // that post to them, and each component exists before the ones given it.
    Harness()
        : queue(executor.makeQueue("main")), role(queue), devices(queue), replies(queue, output()),
          handsFree(queue, {role, devices, audio}, replies), paired(devices, replies), ask(devices, replies),
          commands(handsFree, paired, ask, replies) {}

    // The four callbacks are, in order: a reply line, a note, and two that add to and take from
    // held each line's size plus one.
    Output output() {
        return {[this](std::string_view line) { lines.emplace_back(line); },
                [this](std::string_view note) { notes.emplace_back(note); },
                [this](std::string_view line) { held += line.size() + 1; },
                [this](std::string_view line) { held -= line.size() + 1; }};
    }

    // Runs each line, then everything that is due.
    void run(std::initializer_list<std::string_view> input) {
        for (const auto line : input) {
            commands.run(line);
        }
        // Lets every answer already posted, and whatever those answers post in turn, run before
        // the test checks results; timed work still needs executor.advance().
        executor.runReady();
    }

    // Returns what has gathered and empties it, so each expectation sees only output since the
    // last take.
    std::vector<std::string> takeLines() { return std::exchange(lines, {}); }
    std::vector<std::string> takeNotes() { return std::exchange(notes, {}); }

    dispatch::ManualExecutor executor;
    dispatch::Queue& queue;
    FakeRole role;
    FakeDevices devices;
    FakeAudioFactory audio;
    Replies replies;
    HandsFree handsFree;
    PairedDevices paired;
    BluetoothAsk ask;
    Commands commands;
    std::vector<std::string> lines;
    std::vector<std::string> notes;
    std::size_t held = 0; // bytes of lines kept back in order and not yet said
};

} // namespace tovi::handsfree::fakes
