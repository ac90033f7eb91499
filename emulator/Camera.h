// The emulated camera's PTP side: a responder that takes whole containers
// from the host and answers with data and response containers, as a camera
// does behind its bulk endpoints. The USB side (packets, stalls, timeouts,
// plugging) is the bus's (Bus.h).
//
// Thread-safe: the bus calls it from the transport's threads while a test or
// a simulator changes the card or injects faults from another.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/Jpeg.h"
#include "emulator/LiveViewFrames.h"
#include "emulator/NikonState.h"
#include "emulator/Profile.h"

namespace emu {

using Bytes = std::vector<uint8_t>;

struct Event {
    uint16_t code = 0;
    std::vector<uint32_t> params;
    // The transaction the event belongs to (a capture's events carry the
    // InitiateCapture's), 0xFFFFFFFF for none.
    uint32_t transactionId = 0xFFFFFFFFu;
};

// One operation as the camera received it.
struct Request {
    uint16_t code = 0;
    uint32_t transactionId = 0;
    std::vector<uint32_t> params;
    std::optional<size_t> dataLength;  // set when a data phase came with it
    uint16_t response = 0;
};

class Camera {
public:
    explicit Camera(const Profile &profile);
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    const Profile &profile() const { return mProfile; }

    // --- The cards ---------------------------------------------------------
    // The body starts with one storage (0x00010001) described by its
    // profile; more cards get the ids 0x00020001, 0x00030001, ...
    uint32_t AddStorage(const std::string &description, const std::string &volumeLabel, uint64_t capacity);
    std::vector<uint32_t> StorageIds() const;
    // Objects get handles 1, 2, 3, ... in the order they are added, on the
    // given storage (0: the first). The format defaults to the one the file
    // name's ending suggests.
    uint32_t AddObject(const std::string &filename, Bytes content, uint16_t format = 0, uint32_t storage = 0);
    // An object of size bytes whose content is generated on demand (see
    // ObjectContent), so that large objects cost no memory until read.
    uint32_t AddGeneratedObject(const std::string &filename, uint64_t size, uint16_t format = 0,
                                uint32_t storage = 0);
    // Adds every regular file of the directory (not recursing), in name
    // order. The number added, or -1 when the directory cannot be read.
    int AddObjectsFromDirectory(const std::string &path);
    void SetWriteProtected(uint32_t handle, bool writeProtected);

    std::vector<uint32_t> ObjectHandles() const;
    bool HasObject(uint32_t handle) const;
    // The bytes GetObject delivers; empty for an unknown handle.
    Bytes ObjectContent(uint32_t handle) const;
    // The bytes GetThumb delivers (a 160 x 120 baseline JPEG for still
    // images); empty when there is none.
    Bytes ThumbnailContent(uint32_t handle) const;
    // The storage an object lies on; 0 for an unknown handle.
    uint32_t ObjectStorage(uint32_t handle) const;

    std::optional<PropertyValue> CurrentValue(uint16_t propertyCode) const;
    // The camera changes a property by itself, as when its user turns a
    // dial: the value (text for a text property, number otherwise, cut to
    // the property's width) becomes current and, on a body that reports
    // events, a DevicePropChanged event follows (on the interrupt endpoint,
    // and in a Nikon body's event queue). false for an unknown
    // property or a value its range or list does not hold.
    bool Dial(uint16_t propertyCode, const PropertyValue &value);

    // Canon EOS: records as a body sends them (each a 32-bit size counting
    // its 8-byte head, a 32-bit type, the payload), delivered in the next
    // event data (0x9116) before its end record, after what the body has
    // to report itself. Nothing is checked: a test may send a malformed run.
    void InjectEosRecords(const Bytes &records);

    // --- Faults ------------------------------------------------------------
    // The next times operations are answered Device Busy (0x2019), whatever
    // they are; a data-out operation still takes its data phase first.
    void AnswerBusy(int times);
    // The answers to the next count operations reach the bus only after
    // the delay (scaled by the bus's time scale).
    void DelayAnswers(std::chrono::milliseconds delay, int count = 1);
    // The answers to the next times operations are sent twice, as by a
    // camera that was given a request twice: the copy waits in the pipe in
    // front of the answer to the host's next request.
    void AnswerTwice(int times);
    // The camera closes its session by itself (as some bodies do after an
    // auto power-off): every later operation but GetDeviceInfo and
    // OpenSession is answered Session Not Open until a host opens one again.
    void LoseSession();

    // --- The camera acting by itself ----------------------------------------
    // Reports an event as the camera does when something changes on it (a
    // dial turned, a card removed): on the interrupt endpoint and, for a
    // body with Nikon's event operation (0x90C7), in that operation's queue.
    void RaiseEvent(Event event);

    // --- Live view (LiveView.cpp, frames in LiveViewFrames.h) -----------------------------------------
    // How a Canon body's frames look (JPEG by default) and a YUV frame's size.
    void SetCanonLiveView(CanonLiveView format, uint32_t width = 8, uint32_t rows = 4);
    LiveViewState LiveView() const;

    // --- Nikon bodies (NikonCamera.cpp) --------------------------------------
    // The next polls of the device status (0x90C8) answer busy, as while a
    // shot or an autofocus drive runs; every shot and drive sets it to the
    // profile's count again.
    void NikonBusyPolls(int polls);
    // While set, autofocus drives (0x90C1, and a shot that focuses first)
    // find no focus: the device status answers Out Of Focus (0xA002) once
    // the drive is over, and such a shot takes no picture.
    void NikonAutoFocusFails(bool fail);
    NikonState Nikon() const;

    // --- Time ----------------------------------------------------------------
    // Every time the body takes by itself (writing a shot, focusing,
    // starting live view) is multiplied by factor; 0 makes it instant. The
    // bus sets it with its own time scale.
    void SetTimeScale(double factor);

    // --- Observation -------------------------------------------------------
    bool SessionOpen() const;
    uint32_t SessionId() const;
    std::vector<Request> Requests() const;  // the latest few thousand
    // Every operation answered since the camera was made, busy answers and
    // refused commands included.
    uint64_t TransactionCount() const;
    std::vector<Event> TakeEvents();
    // Containers the camera could not make sense of (stray data phases,
    // unknown container types, malformed commands).
    int ProtocolErrors() const;

    // --- Used by the bus ---------------------------------------------------
    struct Answer {
        std::vector<Bytes> containers;  // each is one device-side IN transfer
        std::chrono::milliseconds delay{0};
    };
    // Takes one whole container from the host.
    Answer Receive(const uint8_t *container, size_t length);
    // Power lost or the cable pulled: the session and any half-received
    // operation are gone; the card stays.
    void PowerCycle();
    // The host cancelled the transaction in progress (the still-image
    // class's Cancel request): an operation waiting for its data phase is
    // dropped.
    void CancelTransaction();

private:
    struct Storage {
        uint32_t id = 0;
        std::string description;
        std::string volumeLabel;
        uint64_t capacity = 0;
    };
    struct Object {
        uint32_t handle = 0;
        uint32_t storage = 0;
        std::string filename;
        uint16_t format = 0;
        bool generated = false;
        Bytes content;      // when not generated
        uint64_t size = 0;  // content size
        bool writeProtected = false;
    };
    struct Pending {
        uint16_t code = 0;
        uint32_t transactionId = 0;
        std::vector<uint32_t> params;
    };
    struct Outcome {
        uint16_t response = 0;
        std::vector<uint32_t> params;
        std::optional<Bytes> data;
    };

    uint32_t AddLocked(Object object);
    const Object *FindLocked(uint32_t handle) const;
    Property *FindProperty(uint16_t code);
    bool Supports(uint16_t code) const;
    Bytes ContentLocked(const Object &object) const;
    // The Exif tags of the body's pictures.
    PictureTags PictureTagsLocked() const;
    Bytes ThumbnailLocked(const Object &object) const;
    Answer Complete(const Pending &request, const Bytes *data);
    Outcome Execute(const Pending &request, const Bytes *data);
    Outcome ObjectQuery(const Pending &request, bool handles);
    Outcome DeleteObject(uint32_t handle);
    Outcome Capture(const Pending &request);
    // A new captured object on the storage, with its ObjectAdded and
    // CaptureComplete events for the transaction.
    uint32_t AddCapturedLocked(uint16_t format, uint32_t storage, uint32_t transactionId);
    // A movie file of the recording that started at mMovieStart, named
    // PREFIX_NNNN.MOV; its handle. The maker's code reports it.
    uint32_t AddMovieLocked(const char *prefix, uint16_t format);
    // Whether the first card holds a second of movie (a body refuses to
    // start recording otherwise); a movie stops growing when the card is full.
    bool MovieRoomLocked() const;
    uint64_t MovieBytesPerSecond() const;
    // Nikon's vendor operations; nothing for an operation that is not one.
    std::optional<Outcome> NikonOperation(const Pending &request, const Bytes *data);
    bool NikonRefusesSet(uint16_t code) const;
    // Live view's status property follows 0x9201 / 0x9202 and reports its
    // change; a recording ends with its movie file and ObjectAdded event.
    void NikonLiveViewStatusLocked(bool on);
    void NikonEndRecordingLocked(uint32_t transactionId);
    Outcome SetProperty(uint16_t code, const Bytes &data);
    void RaiseLocked(Event event);
    Bytes NikonEventData();
    // A live-view lens drive or autofocus the body refuses in manual focus.
    bool NikonLiveViewFocusRefusedLocked() const;
    // The EOS vendor operations (Eos.cpp); nullopt for other operations.
    std::optional<Outcome> EosExecute(const Pending &request, const Bytes *data);
    Outcome EosSetProperty(const Bytes &data);
    Property *FindEosProperty(uint16_t code);
    bool EosWritableNow(const Property &property) const;
    int64_t EosExposureMode() const;
    bool EosBulbMode() const;
    // Queues a property's allowed list / current value for the event data.
    void EosQueueList(const Property &property);
    void EosQueueValue(const Property &property);
    // The whole property state, as a body's first event data after the
    // session opened carries it.
    void EosQueueEverything();
    Bytes EosEventData();
    // The pictures of one exposure, per the image format (RAW + JPEG makes
    // two), each announced with an object-added record; then the
    // capture-complete record.
    // false, with nothing added, when the card has no room for them.
    bool EosExpose();
    // The body still writes its last shot (a new one is refused busy).
    bool EosWritingLocked() const { return std::chrono::steady_clock::now() < mEosWritingUntil; }
    static constexpr int kEosJpegWriteMs = 250;
    static constexpr int kEosRawWriteMs = 700;
    // Queues the object-added record of an object on the card.
    void EosQueueObjectAdded(uint32_t handle);
    // EVF Record Status written: 4 starts a recording (live view must run),
    // 0 stops it and writes the movie file. The response.
    uint16_t EosRecordStatus(int64_t status);
    // Live view or movie mode switched off: a recording ends with its file.
    void EosEndRecording();
    std::optional<Outcome> LiveViewExecute(const Pending &request);
    Bytes DeviceInfo() const;
    const Storage *FindStorageLocked(uint32_t id) const;
    // Bytes left on a card, and whether a shot of size bytes still fits on
    // the storage a capture names (0: the first), as a body checks before
    // it exposes: a full card answers Store Full and adds nothing.
    uint64_t FreeLocked(const Storage &storage) const;
    bool RoomLocked(uint32_t storage, uint64_t size) const;
    Bytes StorageInfo(const Storage &storage) const;
    Bytes ObjectInfo(const Object &object) const;
    Bytes PropertyDescription(const Property &property) const;

    // A shot the body is still writing: at due its object goes on the card
    // and its ObjectAdded and CaptureComplete events follow.
    struct PendingWrite {
        std::chrono::steady_clock::time_point due;
        uint16_t format = 0;
        uint32_t transactionId = 0;
    };
    std::chrono::steady_clock::time_point LaterLocked(int milliseconds) const;
    // Finishes the writes that are due.
    void SettleLocked();
    // Nikon: the answer of the device-status query now; a shot exposed and
    // written in time (its picture added when written).
    uint16_t NikonStatusLocked();
    bool NikonBusyLocked() const;
    void NikonShootLocked(uint32_t transactionId, bool focusFirst);
    void NikonAutoFocusLocked();

    mutable std::mutex mMutex;
    // The object read last with GetPartialObject, whole: a host reading a
    // large picture in parts gets the same bytes from every part (the
    // picture's Exif is that of the moment it was first read, as a file on
    // a card is fixed once written) without the body making it anew per part.
    uint32_t mPartialHandle = 0;
    Bytes mPartialContent;
    const Profile mProfile;
    double mTimeScale = 1.0;
    std::vector<PendingWrite> mWrites;
    std::chrono::steady_clock::time_point mEosWritingUntil{};
    std::vector<Property> mProperties;
    std::vector<Property> mEosProperties;
    // EOS state: records waiting for the next 0x9116, whether the whole
    // state is owed (a session just opened), the shutter button and bulb.
    std::vector<Bytes> mEosRecords;
    Bytes mEosInjected;
    bool mEosEverythingOwed = false;
    bool mEosBulbOpen = false;
    bool mEosMovieMode = false;
    bool mEosRecording = false;
    std::chrono::steady_clock::time_point mMovieStart;
    std::vector<Storage> mStorages;
    std::vector<Object> mObjects;
    uint32_t mNextHandle = 1;
    uint32_t mCaptureCount = 0;
    bool mSessionOpen = false;
    uint32_t mSessionId = 0;
    std::optional<Pending> mAwaitingData;
    int mBusyAnswers = 0;
    int mDoubleAnswers = 0;
    std::deque<std::chrono::milliseconds> mDelays;
    std::vector<Request> mRequests;
    uint64_t mTransactionCount = 0;
    std::vector<Event> mEvents;
    std::vector<Event> mVendorEvents;  // waiting for Nikon's GetEvent
    NikonState mNikon;
    int mProtocolErrors = 0;
    LiveViewState mLiveView;
};

}  // namespace emu
