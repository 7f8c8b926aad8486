/*
 * Carries the events of a boot over a file descriptor and rebuilds a BootReport from them.
 * EventWriter encodes each event as a tag byte, a 64-bit length and a payload; EventsApply walks
 * the collected bytes and decodes the fields in the same order. The child does not send the result
 * of a dispatch: DispatchResults works it out from the events that follow while they are decoded.
 * Values travel as their raw memory bytes, so both sides must agree on type sizes and byte order.
 */
#include "boot_channel.h"

#include <cstring>
#include <optional>
#include <unistd.h>

namespace simvm::pei {

namespace {

class Encoder {
public:
    // Appends the object's own bytes, so T has to be trivially copyable and sizeof(T) is the width
    // in the stream. Callers name T where the source type could differ from the one the decoder
    // reads, as with a size_t count sent as 64 bits.
    template <typename T> Encoder& Put(const T& value) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
        Bytes.insert(Bytes.end(), bytes, bytes + sizeof(T));
        return *this;
    }
    Encoder& Blob(const std::vector<std::uint8_t>& blob) {
        Put<std::uint64_t>(blob.size());
        Bytes.insert(Bytes.end(), blob.begin(), blob.end());
        return *this;
    }
    Encoder& Text(const std::string& text) {
        return Blob(std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    // The GUID is written even when absent, as zeros, so the field has a fixed length of 1 + 16
    // bytes.
    Encoder& OptionalGuid(const std::optional<GUID>& guid) {
        Put<std::uint8_t>(guid.has_value() ? 1 : 0);
        return Put(guid.value_or(GUID{}));
    }
    std::vector<std::uint8_t> Bytes;
};

class Decoder {
public:
    Decoder(const std::uint8_t* data, std::size_t size) : Data(data), Size(size) {}
    template <typename T> T Get() {
        T value{};
        // At never passes Size, so the subtraction cannot wrap. A failed read returns zero and
        // clears Ok, which nothing sets again; a caller can therefore read a whole event and check
        // Ok once at the end.
        if (Size - At < sizeof(T)) {
            Ok = false;
            return value;
        }
        std::memcpy(&value, Data + At, sizeof(T));
        At += sizeof(T);
        return value;
    }
    std::vector<std::uint8_t> Blob() {
        const auto size = Get<std::uint64_t>();
        // The size comes from the stream, so it is compared with the bytes left; At + size could
        // overflow.
        if (!Ok || Size - At < size) {
            Ok = false;
            return {};
        }
        std::vector<std::uint8_t> blob(Data + At, Data + At + size);
        At += size;
        return blob;
    }
    std::string Text() {
        const auto blob = Blob();
        return std::string(blob.begin(), blob.end());
    }
    std::optional<GUID> OptionalGuid() {
        const bool present = Get<std::uint8_t>() != 0;
        // Read even when the flag is 0, because the encoder writes it regardless. Skipping it
        // would put every later field 16 bytes off.
        const GUID guid = Get<GUID>();
        return present ? std::optional<GUID>(guid) : std::nullopt;
    }
    const std::uint8_t* Data;
    std::size_t Size;
    std::size_t At = 0;
    bool Ok = true;
};

} // namespace

void EventWriter::Send(EventTag tag, const std::vector<std::uint8_t>& payload) {
    Encoder frame;
    // The payload gets a length of its own around those of its fields: the console text "ok" is a
    // payload of 8 + 2 bytes and a frame of 1 + 8 + 10 = 19.
    frame.Put(static_cast<std::uint8_t>(tag)).Blob(payload);
    std::size_t written = 0;
    // write() may take only part of the frame, as on a nearly full pipe, so it goes on from the
    // first byte not yet taken.
    while (written < frame.Bytes.size()) {
        const ssize_t n = write(Fd, frame.Bytes.data() + written, frame.Bytes.size() - written);
        if (n <= 0) {
            _exit(125); // the runner is gone: nothing left to report to
        }
        written += static_cast<std::size_t>(n);
    }
}

void EventWriter::Console(const std::string& text) {
    Send(EventTag::Console, Encoder().Text(text).Bytes);
}

void EventWriter::StatusCode(const StatusCodeEntry& entry) {
    Send(EventTag::StatusCode, Encoder()
                                   .Put(entry.type)
                                   .Put(entry.value)
                                   .Put(entry.instance)
                                   .OptionalGuid(entry.caller)
                                   .OptionalGuid(entry.data_type)
                                   .Blob(entry.data)
                                   .Bytes);
}

// The order and widths of these fields must match the Dispatch case in EventsDecode. The entry's
// result is left out, since the runner derives it.
void EventWriter::Dispatch(const DispatchEntry& entry) {
    Send(EventTag::Dispatch, Encoder()
                                 .Put<std::uint32_t>(entry.order)
                                 .Put(entry.file)
                                 .Text(entry.name)
                                 .Put(entry.handle)
                                 .Put(entry.image)
                                 .Put(entry.entry)
                                 .Text(entry.where)
                                 .Put<std::uint8_t>(entry.after_memory)
                                 .Text(entry.how)
                                 .Bytes);
}

void EventWriter::Call(const PlatformCall& call) {
    Encoder encoder;
    // The count goes ahead of the arguments because the decoder loops on it.
    encoder.Text(call.ppi).Put<std::uint64_t>(call.arguments.size());
    for (std::uint64_t argument : call.arguments) {
        encoder.Put(argument);
    }
    Send(EventTag::PlatformCall, encoder.Bytes);
}

void EventWriter::Assertion(const std::string& line) {
    Send(EventTag::Assertion, Encoder().Text(line).Bytes);
}

void EventWriter::Hobs(std::uint64_t hob_list, const std::vector<HobEntry>& hobs) {
    Encoder encoder;
    encoder.Put(hob_list).Put<std::uint64_t>(hobs.size());
    for (const HobEntry& hob : hobs) {
        encoder.Put(hob.address).Blob(hob.bytes);
    }
    Send(EventTag::Hobs, encoder.Bytes);
}

void EventWriter::End(BootResult result, const std::string& reason, const std::string& module) {
    Send(EventTag::End, Encoder().Put(static_cast<std::uint8_t>(result)).Text(reason).Text(module).Bytes);
}

namespace {

// Status code value of a PEIM's end; StatusCode() below expects its data to start with the PEIM's
// 64-bit handle.
constexpr std::uint32_t kDispatchEnd = 0x03020003;

// Gives each dispatch entry its result from the events that follow it in the stream: the PEIM's end
// progress code, the next PEIM's start before it (it was never entered), an assertion right after a
// shadow load, or the end of the boot.
class DispatchResults {
public:
    explicit DispatchResults(BootReport& report) : report_(report) {}
    // Call this after the new entry has been added to the report, since it opens the last one. The
    // entry before it is settled first: if its end code never came, it becomes "refused". A shadow
    // load counts as "called" at once, and only an assertion can change that.
    void Dispatched() {
        Close("refused");
        open_ = report_.dispatch.size() - 1;
        refused_ = false;
        report_.dispatch[*open_].result = report_.dispatch[*open_].how == "shadow" ? "called" : "";
    }
    void StatusCode(const StatusCodeEntry& code) {
        if (!open_ || code.value != kDispatchEnd || code.data.size() < sizeof(std::uint64_t)) {
            return;
        }
        std::uint64_t handle = 0;
        std::memcpy(&handle, code.data.data(), sizeof(handle));
        // An end code with another handle leaves the entry open. The end code alone does not prove
        // that the PEIM ran, so an earlier security verdict turns "returned" into "refused".
        if (report_.dispatch[*open_].how == "dispatch" && report_.dispatch[*open_].handle == handle) {
            report_.dispatch[*open_].result = refused_ ? "refused" : "returned";
            open_.reset();
        }
    }
    // The security stand-in's verdict on the PEIM about to run (answer, deferral): a violation or a
    // deferral keeps it from being entered, though its end code still comes.
    void Call(const PlatformCall& call) {
        constexpr std::uint64_t kSecurityViolation = 0x800000000000001A;
        // Argument 2 is the PEIM's handle, 3 the answer and 4 the deferral, hence the check for
        // five. The verdict is only remembered here; the result is set when the end code arrives.
        if (open_ && call.ppi == "Security" && call.arguments.size() >= 5 &&
            call.arguments[2] == report_.dispatch[*open_].handle) {
            refused_ = call.arguments[3] == kSecurityViolation || call.arguments[4] != 0;
        }
    }
    // A shadow entry stays open until the next dispatch, so an assertion up to then marks it
    // refused. An assertion during an ordinary dispatch leaves the entry open for Ended() to
    // settle.
    void Assertion() {
        if (open_ && report_.dispatch[*open_].how == "shadow") {
            report_.dispatch[*open_].result = "refused";
            open_.reset();
        }
    }
    // Needs report_.result to be final. If the boot reached the DXE IPL, a PEIM still open was
    // never entered; with any other result the boot ended inside it.
    void Ended() { Close(report_.result == BootResult::DxeIpl ? "refused" : "stopped"); }

private:
    // A PEIM entered returns before anything else is dispatched; one that did not was never entered.
    void Close(const char* unfinished) {
        // Shadow entries are skipped here and keep "called".
        if (open_ && report_.dispatch[*open_].how == "dispatch") {
            report_.dispatch[*open_].result = unfinished;
        }
        open_.reset();
    }
    BootReport& report_;
    // An index and not a pointer, because the dispatch vector may reallocate as entries are added.
    std::optional<std::size_t> open_;
    bool refused_ = false;
};

bool EventsDecode(const std::vector<std::uint8_t>& stream, BootReport& report, DispatchResults& results) {
    Decoder frames(stream.data(), stream.size());
    // An empty stream, or one that ends exactly after a frame, counts as whole.
    while (frames.At < stream.size()) {
        const auto tag = static_cast<EventTag>(frames.Get<std::uint8_t>());
        const std::vector<std::uint8_t> payload = frames.Blob();
        // The stream broke off inside this event; the events before it have been applied and stay
        // in the report.
        if (!frames.Ok) {
            return false;
        }
        // A decoder of its own for the payload keeps a short event from reading on into the next
        // frame.
        Decoder in(payload.data(), payload.size());
        switch (tag) {
        case EventTag::Console:
            report.console += in.Text();
            break;
        case EventTag::StatusCode: {
            StatusCodeEntry entry;
            entry.type = in.Get<std::uint32_t>();
            entry.value = in.Get<std::uint32_t>();
            entry.instance = in.Get<std::uint32_t>();
            entry.caller = in.OptionalGuid();
            entry.data_type = in.OptionalGuid();
            entry.data = in.Blob();
            // Must come before the push_back, which moves the entry's data away. The PlatformCall
            // case has the same order for the same reason.
            results.StatusCode(entry);
            report.status_codes.push_back(std::move(entry));
            break;
        }
        case EventTag::Dispatch: {
            DispatchEntry entry;
            entry.order = in.Get<std::uint32_t>();
            entry.file = in.Get<GUID>();
            entry.name = in.Text();
            entry.handle = in.Get<std::uint64_t>();
            entry.image = in.Get<std::uint64_t>();
            entry.entry = in.Get<std::uint64_t>();
            entry.where = in.Text();
            entry.after_memory = in.Get<std::uint8_t>() != 0;
            entry.how = in.Text();
            report.dispatch.push_back(std::move(entry));
            results.Dispatched();
            break;
        }
        case EventTag::PlatformCall: {
            PlatformCall call;
            call.ppi = in.Text();
            const auto count = in.Get<std::uint64_t>();
            // The count comes from the stream, so the Ok check ends the loop at the first missing
            // argument instead of appending zeros up to that count.
            for (std::uint64_t i = 0; i < count && in.Ok; ++i) {
                call.arguments.push_back(in.Get<std::uint64_t>());
            }
            results.Call(call);
            report.platform_calls.push_back(std::move(call));
            break;
        }
        case EventTag::Assertion:
            report.assertions.push_back(in.Text());
            results.Assertion();
            break;
        case EventTag::Hobs: {
            report.hob_list = in.Get<std::uint64_t>();
            const auto count = in.Get<std::uint64_t>();
            for (std::uint64_t i = 0; i < count && in.Ok; ++i) {
                HobEntry hob;
                hob.address = in.Get<std::uint64_t>();
                hob.bytes = in.Blob();
                // A HOB starts with a 16-bit type and a 16-bit length. One shorter than these 4
                // bytes keeps the values HobEntry starts with.
                if (hob.bytes.size() >= 4) {
                    std::memcpy(&hob.type, hob.bytes.data(), 2);
                    std::memcpy(&hob.length, hob.bytes.data() + 2, 2);
                }
                report.hobs.push_back(std::move(hob));
            }
            break;
        }
        case EventTag::End:
            report.result = static_cast<BootResult>(in.Get<std::uint8_t>());
            report.stop_reason = in.Text();
            report.stop_module = in.Text();
            break;
        }
        // By now the event has been applied, with zero or empty values for the fields that could
        // not be read.
        if (!in.Ok) {
            return false;
        }
    }
    return true;
}

} // namespace

bool EventsApply(const std::vector<std::uint8_t>& stream, BootReport& report) {
    DispatchResults results(report);
    const bool whole = EventsDecode(stream, report, results);
    // Runs for a broken stream too, so that a PEIM in which the boot crashed gets its "stopped".
    // It comes after decoding because the End event sets the result it looks at; without that
    // event the report's earlier result counts.
    results.Ended();
    return whole;
}

} // namespace simvm::pei
