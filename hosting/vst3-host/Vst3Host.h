// A small VST3 host on top of the VST3 SDK's own hosting code (VST3::Hosting::Module,
// PluginFactory and Steinberg::Vst::HostApplication). It loads a bundle the way a DAW does:
// module, factory, component and edit controller (initialised with a host context and
// connected through IConnectionPoint), bus arrangements, processing set-up, activation,
// process calls with parameter changes in both directions, and the component state.
//
// The parameter-change containers and the process call are written so that, once the
// containers are constructed, nothing here allocates on the processing thread.
#pragma once

#include "pluginterfaces/base/funknownimpl.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include "pluginterfaces/vst/ivstunits.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"
#include "public.sdk/source/vst/hosting/module.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorlen::test::vst3
{

namespace Vst = Steinberg::Vst;
using Steinberg::tresult;
using Steinberg::int32;
using Steinberg::int64;

/** The bundle named by the environment variable QUORLEN_BUNDLE if it is set, otherwise the
    bundle built by this project (QUORLEN_BUNDLE_PATH), or an empty text if the build did not
    define it. */
std::string defaultBundlePath();

/** UTF-16 text of the SDK (String128 and the like) as UTF-8. */
std::string toUtf8 (const Vst::TChar* text);

/** A class ID in the SDK's upper-case hexadecimal form, 32 digits, in the byte order
    of the platform's 16-byte form. */
std::string uidToString (const Steinberg::TUID uid);

/** A class ID from four 32-bit words, as the SDK forms it on this platform. */
VST3::UID uidFromWords (std::uint32_t w1, std::uint32_t w2, std::uint32_t w3, std::uint32_t w4);

/** Four characters read as a 32-bit number with the first in the most significant byte. */
constexpr std::uint32_t fourCC (const char (&c)[5])
{
    return (std::uint32_t (std::uint8_t (c[0])) << 24) | (std::uint32_t (std::uint8_t (c[1])) << 16)
         | (std::uint32_t (std::uint8_t (c[2])) << 8)  |  std::uint32_t (std::uint8_t (c[3]));
}

//==============================================================================
/** One parameter's queue of points, with a fixed capacity chosen at construction.
    addPoint keeps the points sorted by sample offset and replaces a point at an offset
    already present, as the SDK's own queue does. It never allocates. */
class ParamValueQueue final : public Vst::IParamValueQueue
{
public:
    explicit ParamValueQueue (int32 maxPoints = 16);

    void reset (Vst::ParamID id) noexcept;

    Vst::ParamID id() const noexcept { return parameterId; }

    Vst::ParamID PLUGIN_API getParameterId() override { return parameterId; }
    int32 PLUGIN_API getPointCount() override { return numPoints; }
    tresult PLUGIN_API getPoint (int32 index, int32& sampleOffset, Vst::ParamValue& value) override;
    tresult PLUGIN_API addPoint (int32 sampleOffset, Vst::ParamValue value, int32& index) override;

    // Host-owned object: reference counting is a formality, the owner controls the lifetime.
    tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    struct Point { int32 offset; Vst::ParamValue value; };
    const Point* begin() const noexcept { return points.data(); }
    const Point* end() const noexcept   { return points.data() + numPoints; }

private:
    Vst::ParamID parameterId = Vst::kNoParamId;
    std::vector<Point> points; // sized once; numPoints of them are in use
    int32 numPoints = 0;
};

/** A set of parameter queues with a fixed capacity chosen at construction. Used for the
    input changes a host sends and for the output changes it collects. clear, add and the
    IParameterChanges calls never allocate. */
class ParameterChanges final : public Vst::IParameterChanges
{
public:
    explicit ParameterChanges (int32 maxParameters = 32, int32 maxPointsPerParameter = 16);

    void clear() noexcept { numQueues = 0; }

    /** Host side: add one point; false when the capacity is exhausted. */
    bool add (Vst::ParamID id, int32 sampleOffset, Vst::ParamValue value) noexcept;

    /** The queue for a parameter, or nullptr. */
    const ParamValueQueue* find (Vst::ParamID id) const noexcept;
    int32 size() const noexcept { return numQueues; }
    const ParamValueQueue& operator[] (int32 index) const noexcept { return queues[(size_t) index]; }

    int32 PLUGIN_API getParameterCount() override { return numQueues; }
    Vst::IParamValueQueue* PLUGIN_API getParameterData (int32 index) override;
    Vst::IParamValueQueue* PLUGIN_API addParameterData (const Vst::ParamID& id, int32& index) override;

    tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

private:
    std::vector<ParamValueQueue> queues; // sized once; numQueues of them are in use
    int32 numQueues = 0;
};

//==============================================================================
/** A stream over a byte vector. With `sizeable` it also answers ISizeableStream, as most
    DAWs' streams do; without, the plug-in must read it to its end. A `maxBytesPerRead` above 0
    hands over at most that many bytes a read, as some hosts' streams do. */
class ByteStream final : public Steinberg::IBStream, public Steinberg::ISizeableStream
{
public:
    explicit ByteStream (std::vector<std::uint8_t> initialData = {}, bool sizeable = true, int32 maxBytesPerRead = 0);

    const std::vector<std::uint8_t>& data() const noexcept { return bytes; }

    tresult PLUGIN_API read (void* buffer, int32 numBytes, int32* numBytesRead) override;
    tresult PLUGIN_API write (void* buffer, int32 numBytes, int32* numBytesWritten) override;
    tresult PLUGIN_API seek (int64 pos, int32 mode, int64* result) override;
    tresult PLUGIN_API tell (int64* pos) override;
    tresult PLUGIN_API getStreamSize (int64& size) override;
    tresult PLUGIN_API setStreamSize (int64 size) override;

    tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

private:
    std::vector<std::uint8_t> bytes;
    int64 position = 0;
    bool isSizeable;
    int32 readLimit;
};

//==============================================================================
/** The host's IComponentHandler: records what the controller reports (edits, gestures,
    restart requests). It may be called from any thread. */
class ComponentHandler final : public Vst::IComponentHandler
{
public:
    struct Event
    {
        enum class Kind { beginEdit, performEdit, endEdit, restartComponent } kind;
        Vst::ParamID id;
        Vst::ParamValue value; // performEdit: the value; restartComponent: the flags
    };

    std::vector<Event> events() const;
    void clear();

    tresult PLUGIN_API beginEdit (Vst::ParamID id) override;
    tresult PLUGIN_API performEdit (Vst::ParamID id, Vst::ParamValue valueNormalized) override;
    tresult PLUGIN_API endEdit (Vst::ParamID id) override;
    tresult PLUGIN_API restartComponent (int32 flags) override;

    tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

private:
    void record (Event e);
    mutable std::mutex lock;
    std::vector<Event> recorded;
};

//==============================================================================
/** A loaded module: the SDK's VST3::Hosting::Module plus the host context. */
class Module
{
public:
    /** Loads the bundle (ModuleEntry, GetPluginFactory) and hands the factory the host
        context. Returns nullptr and fills `error` on failure. */
    static std::shared_ptr<Module> load (const std::string& bundlePath, std::string& error);

    const std::string& bundlePath() const noexcept { return path; }

    /** The shared object inside the bundle: Contents/<machine>-linux/<name>.so, or on Windows
        Contents/x86_64-win/<name>.vst3. */
    std::string sharedObjectPath() const;

    const VST3::Hosting::PluginFactory& factory() const noexcept { return module->getFactory(); }
    Vst::HostApplication& hostContext() const noexcept { return *host; }

    /** Calls the module's exported GetPluginFactory once more (found in its shared object)
        and takes ownership of the factory it returns: each call is a new reference. */
    Steinberg::IPtr<Steinberg::IPluginFactory> callGetPluginFactory() const;

    /** For a class of category "Plugin Compatibility Class": the JSON text that its
        IPluginCompatibility::getCompatibilityJSON writes. Empty optional if it cannot. */
    VST3::Optional<std::string> compatibilityJson (const VST3::UID& classId) const;

    /** The ID of the component class: the first class of category "Audio Module Class". */
    VST3::Optional<VST3::UID> componentClassId() const;

   #if ! SMTG_OS_WINDOWS
    // glibc's thread-local blocks. A MinGW module's thread-local variables are the compiler's
    // emulation, private to the module, which no host can prepare or look into.

    /** Gives the calling thread its block of the module's thread-local storage now.
        glibc creates that block lazily, with malloc, when a thread first touches a
        thread-local variable of a dlopen'ed module, which for a plug-in typically happens
        inside the first process call that notifies a parameter change. A host calls this
        once on its audio thread before processing so that the process calls themselves
        stay free of allocations. Allocates on the calling thread; call it outside any
        real-time section. */
    void prepareThreadLocalStorage() const;

    /** Whether the calling thread already has its block of the module's thread-local
        storage (always true for a module without any). Allocates nothing. */
    bool threadHasLocalStorage() const;
   #endif

    ~Module();

private:
    Module() = default;

    // The SDK's HostApplication does no reference counting (addRef and release return 1), so it
    // is owned here. Declared before the module, so that it is destroyed after it: the module's
    // factory holds the context until the module lets the factory go.
    std::unique_ptr<Vst::HostApplication> host;
    VST3::Hosting::Module::Ptr module;
    std::string path;
    void* sharedObject = nullptr;        // an extra reference to the module's shared object
   #if ! SMTG_OS_WINDOWS
    std::size_t tlsModuleId = 0;         // the loader's TLS module ID; 0 if it has no TLS
   #endif
};

//==============================================================================
/** One plug-in instance: component, audio processor and edit controller, created,
    initialised and connected as a DAW does it. The destructor takes it down in reverse. */
class Plugin
{
public:
    /** Creates an instance of the module's audio-module class. Returns nullptr and fills
        `error` on failure. */
    static std::unique_ptr<Plugin> create (std::shared_ptr<Module> module, std::string& error);
    ~Plugin();

    Plugin (const Plugin&) = delete;
    Plugin& operator= (const Plugin&) = delete;

    Vst::IComponent& component() const noexcept          { return *componentPtr; }
    Vst::IAudioProcessor& processor() const noexcept     { return *processorPtr; }
    Vst::IEditController& controller() const noexcept    { return *controllerPtr; }
    Vst::IUnitInfo* unitInfo() const noexcept            { return unitInfoPtr.get(); } // the controller's
    Steinberg::FUnknown& componentUnknown() const noexcept { return *componentPtr; }
    ComponentHandler& handler() noexcept                 { return componentHandler; }
    const Module& module() const noexcept                { return *owner; }

    /** setBusArrangements with one input and one output bus. */
    tresult setBusArrangements (Vst::SpeakerArrangement input, Vst::SpeakerArrangement output);

    /** Stereo in and out, setupProcessing (kSample32 or kSample64, realtime), setActive (true)
        and setProcessing (true). Returns false if any step was refused. */
    bool prepare (int32 symbolicSampleSize, double sampleRate, int32 maxBlockSize);

    /** setProcessing (false) and setActive (false); does nothing if not prepared. */
    void release();

    /** The set-up steps without activation, as a host takes them before setActive (or
        carelessly instead of it): stereo in and out, setupProcessing, both audio buses
        activated. Returns the first refusal, or the plug-in's answer to setupProcessing.
        Leaves the instance inactive. */
    tresult setupProcessing (int32 symbolicSampleSize, double sampleRate, int32 maxBlockSize);

    bool isPrepared() const noexcept { return prepared; }

    /** Sets or clears kPlaying in the process context of the following process calls. While
        the host plays, edits reach the processor only as input parameter changes. */
    void setTransportPlaying (bool playing) noexcept;
    int32 sampleSize() const noexcept { return setup.symbolicSampleSize; }

    /** One process call on a stereo block, 32-bit. `in` and `out` are two channel pointers
        each; `out` may equal `in` for in-place processing. `outputChanges` is cleared
        first. Allocates nothing. */
    tresult process (const float* const* in, float* const* out, int32 numSamples,
                     Vst::IParameterChanges* inputChanges, ParameterChanges* outputChanges) noexcept;

    /** The same at 64-bit. */
    tresult process (const double* const* in, double* const* out, int32 numSamples,
                     Vst::IParameterChanges* inputChanges, ParameterChanges* outputChanges) noexcept;

    /** One process call as a careless host makes it: whether or not the instance is set up
        and active, and whatever the block size announced in setupProcessing. The sample size
        is that of the buffers; keep it equal to the one last set up, as the plug-in has no
        means to check a process call's sample size against the buffers it is given. */
    tresult processUnchecked (const float* const* in, float* const* out, int32 numSamples,
                              Vst::IParameterChanges* inputChanges, ParameterChanges* outputChanges) noexcept;

    /** The same at 64-bit. */
    tresult processUnchecked (const double* const* in, double* const* out, int32 numSamples,
                              Vst::IParameterChanges* inputChanges, ParameterChanges* outputChanges) noexcept;

    /** IComponent::getState into a ByteStream. */
    std::vector<std::uint8_t> getState();

    /** IComponent::setState, then IEditController::setComponentState with the same data, as a
        host restoring a project does. `sizeableStream` selects a stream with or without
        ISizeableStream, `maxBytesPerRead` one that hands over the bytes in pieces (see
        ByteStream). Returns the component's result. */
    tresult setState (const std::vector<std::uint8_t>& state, bool sizeableStream = true, int32 maxBytesPerRead = 0);

    /** The controller's parameter list. */
    std::vector<Vst::ParameterInfo> parameters() const;

    /** The controller's value text for a normalised value of a parameter. */
    std::string valueText (Vst::ParamID id, Vst::ParamValue normalised) const;

private:
    Plugin() = default;

    template <typename Sample>
    tresult processBlock (const Sample* const* in, Sample* const* out, int32 numSamples,
                          Vst::IParameterChanges* inputChanges, ParameterChanges* outputChanges,
                          bool checked) noexcept;

   #if SMTG_OS_WINDOWS
    class ProcessThread;
    std::unique_ptr<ProcessThread> processThread; // the process calls' thread (see Vst3Host.cpp)
   #endif
    std::shared_ptr<Module> owner;
    Steinberg::IPtr<Vst::IComponent> componentPtr;
    Steinberg::IPtr<Vst::IAudioProcessor> processorPtr;
    Steinberg::IPtr<Vst::IEditController> controllerPtr;
    Steinberg::IPtr<Vst::IConnectionPoint> componentConnection, controllerConnection;
    Steinberg::IPtr<Vst::IUnitInfo> unitInfoPtr;
    bool controllerIsComponent = false, connected = false, prepared = false;
    ComponentHandler componentHandler;
    Vst::ProcessSetup setup {};
    Vst::ProcessContext context {};
};

} // namespace quorlen::test::vst3
