#include "Vst3Host.h"

#include "pluginterfaces/base/funknownimpl.h"
#include "pluginterfaces/base/iplugincompatibility.h"
#include "public.sdk/source/vst/utility/stringconvert.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if SMTG_OS_WINDOWS
 #include <condition_variable>
 #include <filesystem>
 #include <thread>
 #include <windows.h>
#else
 #include <dlfcn.h>
 #include <sys/utsname.h>
#endif

namespace quorlen::test::vst3
{

using Steinberg::kResultOk;
using Steinberg::kResultTrue;
using Steinberg::kResultFalse;
using Steinberg::kInvalidArgument;
using Steinberg::kNoInterface;
using Steinberg::kNotInitialized;

namespace
{

bool sameIid (const Steinberg::TUID a, const Steinberg::TUID b)
{
    return Steinberg::FUnknownPrivate::iidEqual (a, b);
}

} // namespace

//==============================================================================
std::string defaultBundlePath()
{
    // Another bundle for the same checks: an installed one, or one built against another JUCE.
    if (const auto* path = std::getenv ("QUORLEN_BUNDLE"); path != nullptr && *path != 0)
        return path;

   #ifdef QUORLEN_BUNDLE_PATH
    return QUORLEN_BUNDLE_PATH;
   #else
    return {};
   #endif
}

std::string toUtf8 (const Vst::TChar* text)
{
    return text != nullptr ? Steinberg::Vst::StringConvert::convert (text) : std::string();
}

std::string uidToString (const Steinberg::TUID uid)
{
    std::string result;
    char digits[3];

    for (int i = 0; i < 16; ++i)
    {
        std::snprintf (digits, sizeof (digits), "%02X", (unsigned) (std::uint8_t) uid[i]);
        result += digits;
    }

    return result;
}

VST3::UID uidFromWords (std::uint32_t w1, std::uint32_t w2, std::uint32_t w3, std::uint32_t w4)
{
    return VST3::UID (w1, w2, w3, w4);
}

//==============================================================================
ParamValueQueue::ParamValueQueue (int32 maxPoints)
    : points ((size_t) std::max<int32> (maxPoints, 1))
{
}

void ParamValueQueue::reset (Vst::ParamID id) noexcept
{
    parameterId = id;
    numPoints = 0;
}

tresult PLUGIN_API ParamValueQueue::getPoint (int32 index, int32& sampleOffset, Vst::ParamValue& value)
{
    if (index < 0 || index >= numPoints)
        return kResultFalse;

    sampleOffset = points[(size_t) index].offset;
    value = points[(size_t) index].value;
    return kResultTrue;
}

tresult PLUGIN_API ParamValueQueue::addPoint (int32 sampleOffset, Vst::ParamValue value, int32& index)
{
    // Keep the points ordered by offset; a second point at the same offset replaces the first.
    int32 position = 0;

    while (position < numPoints && points[(size_t) position].offset < sampleOffset)
        ++position;

    if (position < numPoints && points[(size_t) position].offset == sampleOffset)
    {
        points[(size_t) position].value = value;
        index = position;
        return kResultTrue;
    }

    if (numPoints == (int32) points.size())
        return kResultFalse;

    for (int32 i = numPoints; i > position; --i)
        points[(size_t) i] = points[(size_t) i - 1];

    points[(size_t) position] = { sampleOffset, value };
    ++numPoints;
    index = position;
    return kResultTrue;
}

tresult PLUGIN_API ParamValueQueue::queryInterface (const Steinberg::TUID queriedIid, void** obj)
{
    if (sameIid (queriedIid, Steinberg::FUnknown::iid) || sameIid (queriedIid, Vst::IParamValueQueue::iid))
    {
        *obj = static_cast<Vst::IParamValueQueue*> (this);
        return kResultOk;
    }

    *obj = nullptr;
    return kNoInterface;
}

//==============================================================================
ParameterChanges::ParameterChanges (int32 maxParameters, int32 maxPointsPerParameter)
{
    queues.reserve ((size_t) std::max<int32> (maxParameters, 1));

    for (int32 i = 0; i < std::max<int32> (maxParameters, 1); ++i)
        queues.emplace_back (maxPointsPerParameter);
}

bool ParameterChanges::add (Vst::ParamID id, int32 sampleOffset, Vst::ParamValue value) noexcept
{
    int32 queueIndex = 0, pointIndex = 0;

    if (auto* queue = addParameterData (id, queueIndex))
        return queue->addPoint (sampleOffset, value, pointIndex) == kResultTrue;

    return false;
}

const ParamValueQueue* ParameterChanges::find (Vst::ParamID id) const noexcept
{
    for (int32 i = 0; i < numQueues; ++i)
        if (queues[(size_t) i].id() == id)
            return &queues[(size_t) i];

    return nullptr;
}

Vst::IParamValueQueue* PLUGIN_API ParameterChanges::getParameterData (int32 index)
{
    if (index < 0 || index >= numQueues)
        return nullptr;

    return &queues[(size_t) index];
}

Vst::IParamValueQueue* PLUGIN_API ParameterChanges::addParameterData (const Vst::ParamID& id, int32& index)
{
    for (int32 i = 0; i < numQueues; ++i)
    {
        if (queues[(size_t) i].id() == id)
        {
            index = i;
            return &queues[(size_t) i];
        }
    }

    if (numQueues == (int32) queues.size())
        return nullptr;

    index = numQueues++;
    auto& queue = queues[(size_t) index];
    queue.reset (id);
    return &queue;
}

tresult PLUGIN_API ParameterChanges::queryInterface (const Steinberg::TUID queriedIid, void** obj)
{
    if (sameIid (queriedIid, Steinberg::FUnknown::iid) || sameIid (queriedIid, Vst::IParameterChanges::iid))
    {
        *obj = static_cast<Vst::IParameterChanges*> (this);
        return kResultOk;
    }

    *obj = nullptr;
    return kNoInterface;
}

//==============================================================================
ByteStream::ByteStream (std::vector<std::uint8_t> initialData, bool sizeable, int32 maxBytesPerRead)
    : bytes (std::move (initialData)), isSizeable (sizeable), readLimit (maxBytesPerRead)
{
}

tresult PLUGIN_API ByteStream::read (void* buffer, int32 numBytes, int32* numBytesRead)
{
    if (numBytes < 0 || (numBytes > 0 && buffer == nullptr))
        return kInvalidArgument;

    const auto available = (int64) bytes.size() - position;
    const auto asked = readLimit > 0 ? std::min (numBytes, readLimit) : numBytes;
    const auto count = (int32) std::max<int64> (0, std::min<int64> (asked, available));

    if (count > 0)
        std::memcpy (buffer, bytes.data() + position, (size_t) count);

    position += count;

    if (numBytesRead != nullptr)
        *numBytesRead = count;

    return kResultOk;
}

tresult PLUGIN_API ByteStream::write (void* buffer, int32 numBytes, int32* numBytesWritten)
{
    if (numBytes < 0 || (numBytes > 0 && buffer == nullptr))
        return kInvalidArgument;

    const auto end = (size_t) position + (size_t) numBytes;

    if (end > bytes.size())
        bytes.resize (end);

    if (numBytes > 0)
        std::memcpy (bytes.data() + position, buffer, (size_t) numBytes);

    position += numBytes;

    if (numBytesWritten != nullptr)
        *numBytesWritten = numBytes;

    return kResultOk;
}

tresult PLUGIN_API ByteStream::seek (int64 pos, int32 mode, int64* result)
{
    int64 target = 0;

    switch (mode)
    {
        case kIBSeekSet: target = pos; break;
        case kIBSeekCur: target = position + pos; break;
        case kIBSeekEnd: target = (int64) bytes.size() + pos; break;
        default: return kInvalidArgument;
    }

    if (target < 0)
        return kResultFalse;

    position = target;

    if (result != nullptr)
        *result = position;

    return kResultTrue;
}

tresult PLUGIN_API ByteStream::tell (int64* pos)
{
    if (pos == nullptr)
        return kInvalidArgument;

    *pos = position;
    return kResultTrue;
}

tresult PLUGIN_API ByteStream::getStreamSize (int64& size)
{
    size = (int64) bytes.size();
    return kResultOk;
}

tresult PLUGIN_API ByteStream::setStreamSize (int64 size)
{
    if (size < 0)
        return kInvalidArgument;

    bytes.resize ((size_t) size);
    return kResultOk;
}

tresult PLUGIN_API ByteStream::queryInterface (const Steinberg::TUID queriedIid, void** obj)
{
    if (sameIid (queriedIid, Steinberg::FUnknown::iid) || sameIid (queriedIid, Steinberg::IBStream::iid))
    {
        *obj = static_cast<Steinberg::IBStream*> (this);
        return kResultOk;
    }

    if (isSizeable && sameIid (queriedIid, Steinberg::ISizeableStream::iid))
    {
        *obj = static_cast<Steinberg::ISizeableStream*> (this);
        return kResultOk;
    }

    *obj = nullptr;
    return kNoInterface;
}

//==============================================================================
std::vector<ComponentHandler::Event> ComponentHandler::events() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return recorded;
}

void ComponentHandler::clear()
{
    const std::lock_guard<std::mutex> guard (lock);
    recorded.clear();
}

void ComponentHandler::record (Event e)
{
    const std::lock_guard<std::mutex> guard (lock);
    recorded.push_back (e);
}

tresult PLUGIN_API ComponentHandler::beginEdit (Vst::ParamID id)
{
    record ({ Event::Kind::beginEdit, id, 0.0 });
    return kResultOk;
}

tresult PLUGIN_API ComponentHandler::performEdit (Vst::ParamID id, Vst::ParamValue valueNormalized)
{
    record ({ Event::Kind::performEdit, id, valueNormalized });
    return kResultOk;
}

tresult PLUGIN_API ComponentHandler::endEdit (Vst::ParamID id)
{
    record ({ Event::Kind::endEdit, id, 0.0 });
    return kResultOk;
}

tresult PLUGIN_API ComponentHandler::restartComponent (int32 flags)
{
    record ({ Event::Kind::restartComponent, Vst::kNoParamId, (Vst::ParamValue) flags });
    return kResultOk;
}

tresult PLUGIN_API ComponentHandler::queryInterface (const Steinberg::TUID queriedIid, void** obj)
{
    if (sameIid (queriedIid, Steinberg::FUnknown::iid) || sameIid (queriedIid, Vst::IComponentHandler::iid))
    {
        *obj = static_cast<Vst::IComponentHandler*> (this);
        return kResultOk;
    }

    *obj = nullptr;
    return kNoInterface;
}

//==============================================================================
// The module's shared object, as the platform's loader holds it.
namespace
{
#if SMTG_OS_WINDOWS
std::wstring widePath (const std::string& utf8Path)
{
    return std::filesystem::u8path (utf8Path).make_preferred().wstring();
}

/** One more reference to a library the process has loaded already, or nullptr: loads nothing. */
void* referenceLoadedLibrary (const std::string& path)
{
    HMODULE handle = nullptr;
    return GetModuleHandleExW (0, widePath (path).c_str(), &handle) ? handle : nullptr;
}

void releaseLibrary (void* handle)
{
    FreeLibrary (static_cast<HMODULE> (handle));
}

void* findSymbol (void* handle, const char* name)
{
    return reinterpret_cast<void*> (GetProcAddress (static_cast<HMODULE> (handle), name));
}

/** The module's folder and file in the bundle's Contents: x86-64, the one Windows machine built for. */
std::string moduleFolderAndFile (const std::string& name)
{
    return "x86_64-win/" + name + ".vst3";
}
#else
/** One more reference to a library the process has loaded already, or nullptr: RTLD_NOLOAD
    loads nothing. */
void* referenceLoadedLibrary (const std::string& path)
{
    return dlopen (path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
}

void releaseLibrary (void* handle)
{
    dlclose (handle);
}

void* findSymbol (void* handle, const char* name)
{
    return dlsym (handle, name);
}

/** The module's folder and file in the bundle's Contents, for the machine this runs on. */
std::string moduleFolderAndFile (const std::string& name)
{
    struct utsname machine {};
    uname (&machine);
    return std::string (machine.machine) + "-linux/" + name + ".so";
}

/** The loader's TLS module ID of a library, or 0 if it has no thread-local storage. */
std::size_t tlsModuleIdOf (void* handle)
{
    std::size_t id = 0;
    return handle != nullptr && dlinfo (handle, RTLD_DI_TLS_MODID, &id) == 0 ? id : 0;
}

// The dynamic loader's own entry point for general-dynamic TLS access (x86-64 and AArch64
// ABI): it returns the address of a module's thread-local block for the calling thread,
// creating the block first if this thread has none yet.
struct TlsIndex
{
    unsigned long module;
    unsigned long offset;
};
#endif
} // namespace

#if ! SMTG_OS_WINDOWS
extern "C" void* __tls_get_addr (TlsIndex*);
#endif

//==============================================================================
std::shared_ptr<Module> Module::load (const std::string& bundlePath, std::string& error)
{
    if (bundlePath.empty())
    {
        error = "no bundle path given";
        return nullptr;
    }

    std::shared_ptr<Module> result (new Module());
    result->path = bundlePath;
    result->module = VST3::Hosting::Module::create (bundlePath, error);

    if (result->module == nullptr)
        return nullptr;

    result->host = std::make_unique<Vst::HostApplication>();
    result->module->getFactory().setHostContext (result->host.get());

    result->sharedObject = referenceLoadedLibrary (result->sharedObjectPath());
   #if ! SMTG_OS_WINDOWS
    result->tlsModuleId = tlsModuleIdOf (result->sharedObject);
   #endif
    return result;
}

Module::~Module()
{
    if (sharedObject != nullptr)
        releaseLibrary (sharedObject);
}

#if ! SMTG_OS_WINDOWS
void Module::prepareThreadLocalStorage() const
{
    if (tlsModuleId == 0)
        return;

    TlsIndex index { (unsigned long) tlsModuleId, 0 };
    __tls_get_addr (&index);
}

bool Module::threadHasLocalStorage() const
{
    if (tlsModuleId == 0 || sharedObject == nullptr)
        return true;

    void* block = nullptr;
    return dlinfo (sharedObject, RTLD_DI_TLS_DATA, &block) == 0 && block != nullptr;
}
#endif

std::string Module::sharedObjectPath() const
{
    auto bundle = path;

    while (bundle.size() > 1 && bundle.back() == '/')
        bundle.pop_back();

    auto name = bundle.substr (bundle.find_last_of ('/') + 1);

    if (const auto dot = name.rfind ('.'); dot != std::string::npos)
        name.resize (dot);

    return bundle + "/Contents/" + moduleFolderAndFile (name);
}

Steinberg::IPtr<Steinberg::IPluginFactory> Module::callGetPluginFactory() const
{
    // The module is already loaded: this only takes one more reference to it.
    void* handle = referenceLoadedLibrary (sharedObjectPath());

    if (handle == nullptr)
        return nullptr;

    using GetFactoryFunction = Steinberg::IPluginFactory* (PLUGIN_API*) ();
    auto* getFactory = reinterpret_cast<GetFactoryFunction> (findSymbol (handle, "GetPluginFactory"));
    Steinberg::IPtr<Steinberg::IPluginFactory> factoryObject;

    if (getFactory != nullptr)
        factoryObject = Steinberg::owned (getFactory());

    releaseLibrary (handle);
    return factoryObject;
}

VST3::Optional<std::string> Module::compatibilityJson (const VST3::UID& classId) const
{
    auto compatibility = factory().createInstance<Steinberg::IPluginCompatibility> (classId);

    if (compatibility == nullptr)
        return {};

    ByteStream stream;

    if (compatibility->getCompatibilityJSON (&stream) != kResultTrue)
        return {};

    return std::string (stream.data().begin(), stream.data().end());
}

VST3::Optional<VST3::UID> Module::componentClassId() const
{
    for (auto& info : factory().classInfos())
        if (info.category() == kVstAudioEffectClass)
            return VST3::UID (info.ID());

    return {};
}

//==============================================================================
#if SMTG_OS_WINDOWS
/** The thread that a DAW's audio engine processes on. On Windows JUCE's message thread is the one
    that created the plug-in, as a DAW's user-interface thread does, and a parameter change
    published there goes to the controller as an edit, not into the process call's output
    changes; so the process calls run here, as a DAW's do. One call at a time; nothing allocates. */
class Plugin::ProcessThread
{
public:
    ProcessThread() : thread ([this] { serve(); }) {}

    ~ProcessThread()
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            quit = true;
        }

        changed.notify_all();
        thread.join();
    }

    tresult process (Vst::IAudioProcessor& processor, Vst::ProcessData& data) noexcept
    {
        const std::lock_guard<std::mutex> oneCallAtATime (callLock);
        std::unique_lock<std::mutex> guard (lock);
        call = { &processor, &data, kResultFalse };
        pending = true;
        changed.notify_all();
        changed.wait (guard, [this] { return ! pending; });
        return call.result;
    }

private:
    struct Call
    {
        Vst::IAudioProcessor* processor;
        Vst::ProcessData* data;
        tresult result;
    };

    void serve()
    {
        std::unique_lock<std::mutex> guard (lock);

        for (;;)
        {
            changed.wait (guard, [this] { return pending || quit; });

            if (quit)
                return;

            call.result = call.processor->process (*call.data);
            pending = false;
            changed.notify_all();
        }
    }

    std::mutex callLock, lock;
    std::condition_variable changed;
    Call call {};
    bool pending = false, quit = false;
    std::thread thread; // last: it starts serving once the rest is constructed
};
#endif

//==============================================================================
std::unique_ptr<Plugin> Plugin::create (std::shared_ptr<Module> module, std::string& error)
{
    if (module == nullptr)
    {
        error = "no module";
        return nullptr;
    }

    const auto componentId = module->componentClassId();

    if (! componentId)
    {
        error = "the factory lists no audio module class";
        return nullptr;
    }

    std::unique_ptr<Plugin> plugin (new Plugin());
    plugin->owner = module;
   #if SMTG_OS_WINDOWS
    plugin->processThread = std::make_unique<ProcessThread>();
   #endif
    auto* hostContext = static_cast<Steinberg::FUnknown*> (&module->hostContext());

    plugin->componentPtr = module->factory().createInstance<Vst::IComponent> (*componentId);

    if (plugin->componentPtr == nullptr || plugin->componentPtr->initialize (hostContext) != kResultOk)
    {
        plugin->componentPtr = nullptr;
        error = "the component could not be created or initialised";
        return nullptr;
    }

    plugin->processorPtr = Steinberg::U::cast<Vst::IAudioProcessor> (plugin->componentPtr);

    if (plugin->processorPtr == nullptr)
    {
        error = "the component is not an IAudioProcessor";
        return nullptr;
    }

    // The edit controller: a separate class if the component names one, as most plug-ins do.
    Steinberg::TUID controllerId {};

    if (plugin->componentPtr->getControllerClassId (controllerId) == kResultTrue)
    {
        plugin->controllerPtr = module->factory().createInstance<Vst::IEditController> (VST3::UID::fromTUID (controllerId));

        if (plugin->controllerPtr != nullptr && plugin->controllerPtr->initialize (hostContext) != kResultOk)
        {
            error = "the edit controller could not be initialised";
            plugin->controllerPtr = nullptr;
            return nullptr;
        }
    }

    if (plugin->controllerPtr == nullptr)
    {
        plugin->controllerPtr = Steinberg::U::cast<Vst::IEditController> (plugin->componentPtr);
        plugin->controllerIsComponent = plugin->controllerPtr != nullptr;
    }

    if (plugin->controllerPtr == nullptr)
    {
        error = "no edit controller";
        return nullptr;
    }

    plugin->controllerPtr->setComponentHandler (&plugin->componentHandler);

    // Connect the two halves in both directions, as hosts do.
    if (! plugin->controllerIsComponent)
    {
        plugin->componentConnection  = Steinberg::U::cast<Vst::IConnectionPoint> (plugin->componentPtr);
        plugin->controllerConnection = Steinberg::U::cast<Vst::IConnectionPoint> (plugin->controllerPtr);

        if (plugin->componentConnection != nullptr && plugin->controllerConnection != nullptr)
        {
            plugin->componentConnection->connect (plugin->controllerConnection);
            plugin->controllerConnection->connect (plugin->componentConnection);
            plugin->connected = true;
        }
    }

    // The controller learns the component's state, as after any instantiation.
    {
        ByteStream stream;

        if (plugin->componentPtr->getState (&stream) == kResultOk)
        {
            stream.seek (0, Steinberg::IBStream::kIBSeekSet, nullptr);
            plugin->controllerPtr->setComponentState (&stream);
        }
    }

    plugin->unitInfoPtr = Steinberg::U::cast<Vst::IUnitInfo> (plugin->controllerPtr);
    return plugin;
}

Plugin::~Plugin()
{
    release();

    if (connected)
    {
        componentConnection->disconnect (controllerConnection);
        controllerConnection->disconnect (componentConnection);
    }

    componentConnection = nullptr;
    controllerConnection = nullptr;
    unitInfoPtr = nullptr;
    processorPtr = nullptr;

    if (controllerPtr != nullptr)
    {
        controllerPtr->setComponentHandler (nullptr);

        if (! controllerIsComponent)
            controllerPtr->terminate();

        controllerPtr = nullptr;
    }

    if (componentPtr != nullptr)
    {
        componentPtr->terminate();
        componentPtr = nullptr;
    }
}

tresult Plugin::setBusArrangements (Vst::SpeakerArrangement input, Vst::SpeakerArrangement output)
{
    return processorPtr->setBusArrangements (&input, 1, &output, 1);
}

tresult Plugin::setupProcessing (int32 symbolicSampleSize, double sampleRate, int32 maxBlockSize)
{
    release();

    if (const auto arranged = setBusArrangements (Vst::SpeakerArr::kStereo, Vst::SpeakerArr::kStereo); arranged != kResultTrue)
        return arranged;

    if (const auto canProcess = processorPtr->canProcessSampleSize (symbolicSampleSize); canProcess != kResultTrue)
        return canProcess;

    setup = {};
    setup.processMode = Vst::kRealtime;
    setup.symbolicSampleSize = symbolicSampleSize;
    setup.maxSamplesPerBlock = maxBlockSize;
    setup.sampleRate = sampleRate;

    context = {};
    context.sampleRate = sampleRate;

    if (const auto result = processorPtr->setupProcessing (setup); result != kResultOk)
        return result;

    componentPtr->activateBus (Vst::kAudio, Vst::kInput, 0, true);
    componentPtr->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
    return kResultOk;
}

bool Plugin::prepare (int32 symbolicSampleSize, double sampleRate, int32 maxBlockSize)
{
    if (setupProcessing (symbolicSampleSize, sampleRate, maxBlockSize) != kResultOk)
        return false;

    if (componentPtr->setActive (true) != kResultOk)
        return false;

    context = {};
    context.sampleRate = sampleRate;
    context.tempo = 120.0;
    context.timeSigNumerator = 4;
    context.timeSigDenominator = 4;
    context.state = Vst::ProcessContext::kTempoValid | Vst::ProcessContext::kTimeSigValid
                  | Vst::ProcessContext::kContTimeValid;

    prepared = true;
    processorPtr->setProcessing (true); // kNotImplemented is allowed
    return true;
}

void Plugin::release()
{
    if (! prepared)
        return;

    processorPtr->setProcessing (false);
    componentPtr->setActive (false);
    prepared = false;
}

void Plugin::setTransportPlaying (bool playing) noexcept
{
    if (playing)
        context.state |= Vst::ProcessContext::kPlaying;
    else
        context.state &= ~(Steinberg::uint32) Vst::ProcessContext::kPlaying;
}

template <typename Sample>
tresult Plugin::processBlock (const Sample* const* in, Sample* const* out, int32 numSamples,
                              Vst::IParameterChanges* inputChanges, ParameterChanges* outputChanges,
                              bool checked) noexcept
{
    constexpr auto size = std::is_same_v<Sample, double> ? Vst::kSample64 : Vst::kSample32;

    if (numSamples < 0)
        return kInvalidArgument;

    if (checked && (! prepared || setup.symbolicSampleSize != size || numSamples > setup.maxSamplesPerBlock))
        return kInvalidArgument;

    Sample* inputChannels[2]  = { const_cast<Sample*> (in[0]), const_cast<Sample*> (in[1]) };
    Sample* outputChannels[2] = { out[0], out[1] };

    Vst::AudioBusBuffers inputBus, outputBus;
    inputBus.numChannels = outputBus.numChannels = 2;
    inputBus.silenceFlags = outputBus.silenceFlags = 0;

    if constexpr (std::is_same_v<Sample, double>)
    {
        inputBus.channelBuffers64 = inputChannels;
        outputBus.channelBuffers64 = outputChannels;
    }
    else
    {
        inputBus.channelBuffers32 = inputChannels;
        outputBus.channelBuffers32 = outputChannels;
    }

    if (outputChanges != nullptr)
        outputChanges->clear();

    Vst::ProcessData data;
    data.processMode = setup.processMode;
    data.symbolicSampleSize = size;
    data.numSamples = numSamples;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &inputBus;
    data.outputs = &outputBus;
    data.inputParameterChanges = inputChanges;
    data.outputParameterChanges = outputChanges;
    data.inputEvents = nullptr;
    data.outputEvents = nullptr;
    data.processContext = &context;

   #if SMTG_OS_WINDOWS
    const auto result = processThread->process (*processorPtr, data);
   #else
    const auto result = processorPtr->process (data);
   #endif

    context.projectTimeSamples += numSamples;
    context.continousTimeSamples += numSamples;
    return result;
}

tresult Plugin::process (const float* const* in, float* const* out, int32 numSamples,
                         Vst::IParameterChanges* inputChanges, ParameterChanges* outputChanges) noexcept
{
    return processBlock (in, out, numSamples, inputChanges, outputChanges, true);
}

tresult Plugin::process (const double* const* in, double* const* out, int32 numSamples,
                         Vst::IParameterChanges* inputChanges, ParameterChanges* outputChanges) noexcept
{
    return processBlock (in, out, numSamples, inputChanges, outputChanges, true);
}

tresult Plugin::processUnchecked (const float* const* in, float* const* out, int32 numSamples,
                                  Vst::IParameterChanges* inputChanges, ParameterChanges* outputChanges) noexcept
{
    return processBlock (in, out, numSamples, inputChanges, outputChanges, false);
}

tresult Plugin::processUnchecked (const double* const* in, double* const* out, int32 numSamples,
                                  Vst::IParameterChanges* inputChanges, ParameterChanges* outputChanges) noexcept
{
    return processBlock (in, out, numSamples, inputChanges, outputChanges, false);
}

std::vector<std::uint8_t> Plugin::getState()
{
    ByteStream stream;

    if (componentPtr->getState (&stream) != kResultOk)
        return {};

    return stream.data();
}

tresult Plugin::setState (const std::vector<std::uint8_t>& state, bool sizeableStream, int32 maxBytesPerRead)
{
    ByteStream forComponent (state, sizeableStream, maxBytesPerRead);
    const auto result = componentPtr->setState (&forComponent);

    ByteStream forController (state, sizeableStream, maxBytesPerRead);
    controllerPtr->setComponentState (&forController);
    return result;
}

std::vector<Vst::ParameterInfo> Plugin::parameters() const
{
    std::vector<Vst::ParameterInfo> result;
    const auto count = controllerPtr->getParameterCount();

    for (int32 i = 0; i < count; ++i)
    {
        Vst::ParameterInfo info {};

        if (controllerPtr->getParameterInfo (i, info) == kResultOk)
            result.push_back (info);
    }

    return result;
}

std::string Plugin::valueText (Vst::ParamID id, Vst::ParamValue normalised) const
{
    Vst::String128 text {};

    if (controllerPtr->getParamStringByValue (id, normalised, text) != kResultOk)
        return {};

    return toUtf8 (text);
}

} // namespace quorlen::test::vst3
