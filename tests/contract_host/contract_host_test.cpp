// Every deliverable of the build on the contract host: host libraries written
// from the contract alone, loaded in place of our stand-ins.  Each driven
// deliverable runs its main path in a driver process of its own
// (contract_host_driver); one that reaches the host in a way the contract
// does not give fails there.  A deliverable the build makes that has no
// case here fails the test, as does one listed as failing that now passes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string host_dir() {
    const char* d = std::getenv("CONTRACT_HOST_DIR");
    return d ? d : "";
}
std::string bin_dir() {
    const char* d = std::getenv("KORV_BIN_DIR");
    return d ? d : "";
}

struct Deliverable {
    const char* kind;        // the driver's drive, or "" when not driven
    const char* links;       // the host libraries it is built to link
    const char* not_driven;  // why not, when not driven
};

// Every deliverable the build makes.
const std::map<std::string, Deliverable> kDeliverables = {
    {"KpxBrevanta.kpx", {"kpx", "Services", ""}},
    {"KpxBwfWriter.kpx", {"kpx", "Core", ""}},
    {"KpxCheckerboard.kpx", {"kpx", "Core Services", ""}},
    {"KpxColorSpace.kpx", {"kpx", "Core Services", ""}},
    {"KpxCylindricalToWall.kpx", {"kpx", "Core Services", ""}},
    {"KpxDeinterlacer.kpx", {"kpx", "Core Services", ""}},
    {"KpxDenoizer.kpx", {"kpx", "Services", ""}},
    {"KpxDiffusion.kpx", {"kpx", "Services", ""}},
    {"KpxEquiOrigin.kpx", {"kpx", "Core Services", ""}},
    {"KpxEquiToWall.kpx", {"kpx", "Core Services", ""}},
    {"KpxEquirectangular.kpx", {"kpx", "Core Services", ""}},
    {"KpxGamutCompressor.kpx", {"kpx", "Services", ""}},
    {"KpxGrainEmulator.kpx", {"kpx", "Services", ""}},
    {"KpxHighlightBloom.kpx", {"kpx", "Services", ""}},
    {"KpxMatteWrap.kpx", {"kpx", "Core Services", ""}},
    {"KpxPlaneToWall.kpx", {"kpx", "Core Services", ""}},
    {"KpxRadianceHdr.kpx", {"kpx", "Core Services", ""}},
    {"KpxRetimer.kpx", {"kpx", "Core Services", ""}},
    {"KpxStageMatte.kpx", {"kpx", "Core Services", ""}},
    {"KpxStereoGenerator.kpx", {"kpx", "Core Services", ""}},
    {"KpxVideowall.kpx", {"kpx", "Core Services", ""}},
    {"KpxView360.kpx", {"kpx", "Core Services", ""}},
    {"Pixio_bmp.so", {"format", "Core Services", ""}},
    {"Pixio_p.so", {"format", "Core Services", ""}},
    {"Pixio_sgi.so", {"format", "Core Services", ""}},
    {"Pixio_tga.so", {"format", "Core Services", ""}},
    {"Surfdrv_SpectrumTCP.so", {"panel", "Core Services", ""}},
    {"Surfdrv_SpectrumUSB.so", {"panel", "Core Services", ""}},
    {"Surfdrv_TangentCP300.so", {"panel", "Core Services", ""}},
    {"Uvcgrab.so", {"video", "Core Services", ""}},
    {"libDmxport.so", {"dmx", "Core", ""}},
    {"libAvbind.so", {"ffmpeg", "Core", ""}},
    {"Vantor.so", {"main-entry", "Core Services Components", ""}},
    {"Korvaner", {"launcher", "Core", ""}},
    {"Regrights", {"", "", "takes nothing from the host's libraries: the installer runs it on its own"}},
    {"LumethBGT", {"background", "Core", ""}},
};

// Deliverables that fail on the contract host until a change in hand lands,
// with a text their failure shows.  Remove an entry once its deliverable
// passes (the test fails while one that passes is still listed).
const std::map<std::string, std::string> kFailingUntilMerged = {};

struct DriverRun {
    int status;
    std::string output;
};
DriverRun drive(const std::string& kind, const std::string& file) {
    char pattern[] = "/tmp/contract_host.XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    std::string command = "CONTRACT_SCRATCH='" + scratch + "' '" + host_dir() + "/contract_host_driver' " + kind + " '" +
                          file + "' 2>&1";
    DriverRun run{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
        int status = pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::error_code error;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, error);
    return run;
}

std::vector<std::string> listed(const char* list) {
    std::ifstream in(host_dir() + "/" + list);
    std::vector<std::string> files;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) files.push_back(line);
    return files;
}

TEST(ContractHost, EveryDeliverableOfTheBuildHasACase) {
    std::vector<std::string> files = listed("deliverables.txt");
    ASSERT_FALSE(files.empty()) << "no list of deliverables in " << host_dir();
    std::vector<std::string> test_modules = listed("test_modules.txt");
    std::set<std::string> known(files.begin(), files.end());
    known.insert(test_modules.begin(), test_modules.end());
    for (const std::string& file : files)
        EXPECT_TRUE(kDeliverables.count(file)) << file << " is made by the build but not driven on the contract host";
    // A plug-in library the build made otherwise than as a deliverable or a
    // test's own plug-in.
    for (const auto& entry : std::filesystem::directory_iterator(bin_dir())) {
        if (entry.path().extension() != ".kpx") continue;
        EXPECT_TRUE(known.count(entry.path().filename().string()))
            << entry.path().filename() << " is not registered as a deliverable (korv_deliverable)";
    }
    for (const auto& [file, reason] : kFailingUntilMerged)
        EXPECT_TRUE(kDeliverables.count(file)) << file << " is listed as failing but is no deliverable";
}

// The host libraries a file needs: "Core", "Services", "Components".
std::set<std::string> host_libraries_needed(const std::string& path) {
    std::set<std::string> needed;
    std::string command = "readelf -d '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return needed;
    char line[512];
    while (fgets(line, sizeof line, pipe))
        for (const char* name : {"Core", "Services", "Components"})
            if (std::strstr(line, "(NEEDED)") && std::strstr(line, ("[libKorv" + std::string(name) + ".so]").c_str()))
                needed.insert(name);
    pclose(pipe);
    return needed;
}

// A deliverable links no host library beyond those it is built to link (and
// takes each host function from one it links: the driver checks that).  The
// programs left out need no driving for it: Regrights links none.
TEST(ContractHost, EveryDeliverableLinksOnlyTheHostLibrariesItIsBuiltToLink) {
    for (const auto& [file, d] : kDeliverables) {
        std::set<std::string> allowed;
        std::istringstream words(d.links);
        for (std::string w; words >> w;) allowed.insert(w);
        for (const std::string& needed : host_libraries_needed(bin_dir() + "/" + file))
            EXPECT_TRUE(allowed.count(needed)) << file << " links libKorv" << needed << ".so, which it is not built to link";
    }
}

class Driven : public ::testing::TestWithParam<std::string> {};

TEST_P(Driven, MainPathOnTheContractHost) {
    const std::string file = GetParam();
    const Deliverable& d = kDeliverables.at(file);
    DriverRun run = drive(d.kind, file);
    auto failing = kFailingUntilMerged.find(file);
    if (failing == kFailingUntilMerged.end()) {
        EXPECT_EQ(run.status, 0) << run.output;
    } else {
        EXPECT_NE(run.status, 0) << file << " now passes on the contract host: remove it from kFailingUntilMerged\n"
                                 << run.output;
        EXPECT_NE(run.output.find(failing->second), std::string::npos)
            << file << " fails otherwise than listed (\"" << failing->second << "\")\n"
            << run.output;
    }
}

// The probe plug-in keeps to the contract, or reaches the host in one way
// the contract does not give: each way fails on the contract host.
struct Offence {
    const char* name;
    const char* failure;  // "" when it must pass
};
const Offence kOffences[] = {
    {"none", ""},
    {"node-slot", "KpxFXNode (object"},
    {"suite-entry", "suite \"GFX\": the function at offset 0x28 called"},
    {"texture-slot", "TextureRef (object"},
    {"record", "byte 0x78 of the record changed"},
    {"node-bytes", "KpxFXNode: bytes 0x100 to 0x100 changed"},
    {"target-offset", "kr_blit_buffer draws with no render target bound"},
};

class Probe : public ::testing::TestWithParam<Offence> {};

TEST_P(Probe, EachWayPastTheContractFails) {
    const Offence& o = GetParam();
    DriverRun run = drive("probe", o.name);
    if (!*o.failure) {
        EXPECT_EQ(run.status, 0) << run.output;
        return;
    }
    EXPECT_NE(run.status, 0) << o.name << " passed on the contract host\n" << run.output;
    EXPECT_NE(run.output.find(o.failure), std::string::npos) << o.name << " failed otherwise\n" << run.output;
}

INSTANTIATE_TEST_SUITE_P(Offences, Probe, ::testing::ValuesIn(kOffences),
                         [](const ::testing::TestParamInfo<Offence>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c) name += *c == '-' ? '_' : *c;
                             return name;
                         });

std::vector<std::string> driven() {
    std::vector<std::string> files;
    for (const auto& [file, d] : kDeliverables)
        if (*d.kind) files.push_back(file);
    return files;
}

INSTANTIATE_TEST_SUITE_P(Deliverables, Driven, ::testing::ValuesIn(driven()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name;
                             for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
