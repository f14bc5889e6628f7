// quorlen-inspect: prints what a VST3 host sees of a bundle, through the VST3 SDK's own
// hosting code: the factory, its classes, the component's buses and processing
// capabilities, units and program lists, and the parameter list as a table.
//
//   quorlen-inspect [path/to/Plugin.vst3]      (default: the bundle this build produces)

#include "Vst3Host.h"

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/vstspeaker.h"

#include <cstdio>
#include <string>

namespace
{

using namespace quorlen::test::vst3;
namespace Vst = Steinberg::Vst;

std::string quoted (const std::string& text)
{
    return "\"" + text + "\"";
}

std::string parameterFlags (Steinberg::int32 flags)
{
    static const struct { Steinberg::int32 bit; const char* name; } names[] = {
        { Vst::ParameterInfo::kCanAutomate,     "CanAutomate" },
        { Vst::ParameterInfo::kIsReadOnly,      "ReadOnly" },
        { Vst::ParameterInfo::kIsWrapAround,    "WrapAround" },
        { Vst::ParameterInfo::kIsList,          "List" },
        { Vst::ParameterInfo::kIsHidden,        "Hidden" },
        { Vst::ParameterInfo::kIsProgramChange, "ProgramChange" },
        { Vst::ParameterInfo::kIsBypass,        "Bypass" },
    };

    std::string result;

    for (auto& n : names)
    {
        if ((flags & n.bit) != 0)
        {
            if (! result.empty())
                result += "|";

            result += n.name;
        }
    }

    return result.empty() ? "-" : result;
}

std::string arrangementName (Vst::SpeakerArrangement arrangement)
{
    if (arrangement == Vst::SpeakerArr::kMono)   return "mono";
    if (arrangement == Vst::SpeakerArr::kStereo) return "stereo (L R)";
    if (arrangement == Vst::SpeakerArr::k51)     return "5.1";
    if (arrangement == Vst::SpeakerArr::kEmpty)  return "empty";

    char text[40];
    std::snprintf (text, sizeof (text), "0x%llx", (unsigned long long) arrangement);
    return text;
}

void printFactory (const Module& module)
{
    const auto info = module.factory().info();

    std::printf ("Factory\n");
    std::printf ("  vendor        %s\n", quoted (info.vendor()).c_str());
    std::printf ("  url           %s\n", quoted (info.url()).c_str());
    std::printf ("  email         %s\n", quoted (info.email()).c_str());
    std::printf ("  flags         %d%s\n", (int) info.flags(),
                 (info.flags() & Steinberg::PFactoryInfo::kUnicode) != 0 ? " (kUnicode)" : "");

    const auto classes = module.factory().classInfos();
    std::printf ("\nClasses (%zu)\n", classes.size());

    for (size_t i = 0; i < classes.size(); ++i)
    {
        const auto& c = classes[i];
        std::printf ("  [%zu] %s\n", i, quoted (c.name()).c_str());
        std::printf ("      category       %s\n", c.category().c_str());
        std::printf ("      subcategories  %s\n", c.subCategoriesString().empty() ? "-" : c.subCategoriesString().c_str());
        std::printf ("      vendor         %s\n", c.vendor().c_str());
        std::printf ("      version        %s\n", c.version().c_str());
        std::printf ("      SDK version    %s\n", c.sdkVersion().c_str());
        std::printf ("      class flags    %u\n", (unsigned) c.classFlags());
        std::printf ("      cardinality    0x%x%s\n", (unsigned) c.cardinality(),
                     c.cardinality() == Steinberg::PClassInfo::kManyInstances ? " (many instances)" : "");
        std::printf ("      cid            %s\n", uidToString (c.ID().data()).c_str());
    }
}

void printBuses (Plugin& plugin)
{
    auto& component = plugin.component();
    std::printf ("\nBuses\n");

    for (auto type : { Vst::kAudio, Vst::kEvent })
    {
        for (auto direction : { Vst::kInput, Vst::kOutput })
        {
            const auto count = component.getBusCount (type, direction);
            const char* label = type == Vst::kAudio ? (direction == Vst::kInput ? "audio in " : "audio out")
                                                     : (direction == Vst::kInput ? "event in " : "event out");

            if (count == 0)
                std::printf ("  %s  none\n", label);

            for (Steinberg::int32 i = 0; i < count; ++i)
            {
                Vst::BusInfo info {};
                component.getBusInfo (type, direction, i, info);

                Vst::SpeakerArrangement arrangement = 0;
                const bool hasArrangement = type == Vst::kAudio
                    && plugin.processor().getBusArrangement (direction, i, arrangement) == Steinberg::kResultTrue;

                std::printf ("  %s  %d %-10s %s, %d channels, %s%s\n", label, (int) i,
                             quoted (toUtf8 (info.name)).c_str(),
                             info.busType == Vst::kMain ? "main" : "aux",
                             (int) info.channelCount,
                             (info.flags & Vst::BusInfo::kDefaultActive) != 0 ? "active by default" : "inactive by default",
                             hasArrangement ? (", arrangement " + arrangementName (arrangement)).c_str() : "");
            }
        }
    }
}

void printProcessing (Plugin& plugin)
{
    auto& processor = plugin.processor();
    std::printf ("\nProcessing\n");
    std::printf ("  32-bit         %s\n", processor.canProcessSampleSize (Vst::kSample32) == Steinberg::kResultTrue ? "yes" : "no");
    std::printf ("  64-bit         %s\n", processor.canProcessSampleSize (Vst::kSample64) == Steinberg::kResultTrue ? "yes" : "no");

    const Vst::SpeakerArrangement mono = Vst::SpeakerArr::kMono, stereo = Vst::SpeakerArr::kStereo,
                                  surround = Vst::SpeakerArr::k51;
    std::printf ("  arrangements   stereo->stereo %s, mono->mono %s, mono->stereo %s, 5.1->5.1 %s\n",
                 plugin.setBusArrangements (stereo, stereo) == Steinberg::kResultTrue ? "accepted" : "refused",
                 plugin.setBusArrangements (mono, mono) == Steinberg::kResultTrue ? "accepted" : "refused",
                 plugin.setBusArrangements (mono, stereo) == Steinberg::kResultTrue ? "accepted" : "refused",
                 plugin.setBusArrangements (surround, surround) == Steinberg::kResultTrue ? "accepted" : "refused");

    if (plugin.prepare (Vst::kSample32, 48000.0, 512))
    {
        const auto tail = processor.getTailSamples();
        std::printf ("  latency        %u samples\n", (unsigned) processor.getLatencySamples());
        std::printf ("  tail           %s\n", tail == Vst::kNoTail ? "none (kNoTail)" : std::to_string (tail).c_str());
        plugin.release();
    }
}

void printUnits (Plugin& plugin)
{
    auto* units = plugin.unitInfo();
    std::printf ("\nUnits\n");

    if (units == nullptr)
    {
        std::printf ("  (the controller has no IUnitInfo)\n");
        return;
    }

    for (Steinberg::int32 i = 0; i < units->getUnitCount(); ++i)
    {
        Vst::UnitInfo info {};
        units->getUnitInfo (i, info);
        std::printf ("  unit %d %s, parent %d, program list %d\n", (int) info.id,
                     quoted (toUtf8 (info.name)).c_str(), (int) info.parentUnitId, (int) info.programListId);
    }

    for (Steinberg::int32 i = 0; i < units->getProgramListCount(); ++i)
    {
        Vst::ProgramListInfo info {};
        units->getProgramListInfo (i, info);
        std::printf ("  program list %d %s, %d program(s):", (int) info.id, quoted (toUtf8 (info.name)).c_str(),
                     (int) info.programCount);

        for (Steinberg::int32 p = 0; p < info.programCount; ++p)
        {
            Vst::String128 name {};
            units->getProgramName (info.id, p, name);
            std::printf (" %s", quoted (toUtf8 (name)).c_str());
        }

        std::printf ("\n");
    }
}

void printParameters (Plugin& plugin)
{
    const auto parameters = plugin.parameters();
    std::printf ("\nParameters (%zu)\n", parameters.size());
    std::printf ("  %-3s %-11s %-13s %-9s %-6s %-18s %-10s %-8s %-9s %s\n",
                 "#", "VST3 ID", "title", "short", "units", "flags", "steps", "default", "unit", "current value");

    for (size_t i = 0; i < parameters.size(); ++i)
    {
        const auto& p = parameters[i];
        const auto current = plugin.controller().getParamNormalized (p.id);
        std::printf ("  %-3zu %-11u %-13s %-9s %-6s %-18s %-10d %-8.6f %-9d %s\n", i, (unsigned) p.id,
                     toUtf8 (p.title).c_str(), toUtf8 (p.shortTitle).c_str(),
                     toUtf8 (p.units).empty() ? "-" : toUtf8 (p.units).c_str(),
                     parameterFlags (p.flags).c_str(), (int) p.stepCount, p.defaultNormalizedValue,
                     (int) p.unitId, plugin.valueText (p.id, current).c_str());
    }
}

} // namespace

int main (int argc, char** argv)
{
    const std::string path = argc > 1 ? argv[1] : defaultBundlePath();

    if (argc > 2 || path.empty() || path == "-h" || path == "--help")
    {
        std::fprintf (stderr, "usage: %s [path/to/Plugin.vst3]\n", argv[0]);
        return 2;
    }

    std::string error;
    auto module = Module::load (path, error);

    if (module == nullptr)
    {
        std::fprintf (stderr, "quorlen-inspect: cannot load %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }

    std::printf ("Module         %s\n", module->bundlePath().c_str());
    std::printf ("Shared object  %s\n\n", module->sharedObjectPath().c_str());
    printFactory (*module);

    auto plugin = Plugin::create (module, error);

    if (plugin == nullptr)
    {
        std::fprintf (stderr, "quorlen-inspect: cannot create an instance: %s\n", error.c_str());
        return 1;
    }

    printBuses (*plugin);
    printProcessing (*plugin);
    printUnits (*plugin);
    printParameters (*plugin);
    return 0;
}
