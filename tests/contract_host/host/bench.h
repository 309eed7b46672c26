// The host side of the contract host: what the host application does that no
// deliverable calls (making nodes and render targets, sending actions,
// delivering stage and device changes, handing a format its file).  Each
// host library registers one object of these classes with the ledger under
// its library's name; the libraries themselves export the contract's names
// alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvservices.h"
#include "ledger.h"

namespace bench {

struct WallPlan {
    std::string label, model_file;
    int width, height;
    double scale, position[3], rotation[3];
};

class Services {
public:
    // A node for a plug-in: the host's copy of its exported record with the
    // host fields filled.
    virtual KpxFXNode* NewPluginNode(const KpxInformation* exported, KpxAction entry) = 0;
    virtual KpxInformation* Record(KpxFXNode* node) = 0;
    // Delivers an action on the host's action path and then checks every
    // host byte the plug-in could reach (the record but its instance field,
    // the node, the targets), the matrix stacks, the bound targets and the
    // program in use.
    virtual bool Action(KpxFXNode* node, int action, void* data) = 0;
    virtual void DeleteNode(KpxFXNode* node) = 0;
    // A node that delivers one texture of this format (flags of _image_str).
    virtual KpxFXNode* NewSourceNode(int width, int height, int flags) = 0;
    virtual void SetInput(KpxFXNode* node, int input, KpxFXNode* source) = 0;

    // Controls the plug-in made on a node.
    virtual int FindControl(KpxFXNode* node, const char* key) = 0;
    virtual int ControlCount(KpxFXNode* node) = 0;
    // Sets a control as the user does (numbers, check boxes, list indices).
    virtual void SetControl(KpxFXNode* node, int id, double value) = 0;

    // Render targets (format: 4 channels, float depth code 4, `flags` added).
    virtual RBTextureRef* NewTarget(const char* name, int width, int height, int flags) = 0;
    virtual void BindTarget(RBTextureRef* target) = 0;
    virtual void UnbindTarget(RBTextureRef* target) = 0;
    virtual void FreeTarget(RBTextureRef* target) = 0;
    // Draws into a target since it was made.
    virtual int Draws(RBTextureRef* target) = 0;
    // Textures the deliverables made (GFX.CreateTexture, RBTextureRef::NewRef)
    // and neither destroyed nor gave back.
    virtual int LiveTextures() = 0;
    // Users of a shader-cache key (-1: not cached).
    virtual int ShaderUsers(const char* key) = 0;

    // The stage: a new active stage (null: none), which every stage client
    // hears of with flag 0; Notify sends flag 1.
    virtual void MakeStageActive(const std::string& label, const std::vector<WallPlan>* walls) = 0;
    virtual void NotifyStage(int flag) = 0;
    virtual int StageClients() = 0;
    virtual void SetShotCamera(const double* seven_values) = 0;

    // Image formats: the object handed to ImageFormatMain, what it registered,
    // the last error code set, and the answer to GetOutputChannels.
    virtual void* NewFormatHost(int output_channels) = 0;
    virtual void* RegisteredFormat(void* format_host) = 0;
    virtual int ErrorCode(void* format_host) = 0;
    virtual void FreeFormatHost(void* format_host) = 0;

    // Video I/O: posts a device change to every registered client.
    virtual bool PostDeviceChange(unsigned event, const void* broadcast) = 0;
    virtual int DeviceChangeClients() = 0;

    // Application services: what krrv_state (4) answers.
    virtual void SetState(int value) = 0;

protected:
    ~Services() = default;
};

class Core {
public:
    // A reader over a file and a writer, host objects.
    virtual fReadBuffer* OpenReader(const char* path) = 0;
    virtual void CloseReader(fReadBuffer* reader) = 0;
    virtual fWriteBuffer* NewWriter() = 0;
    // Closes the file a writer still holds (the host closes after the TGA
    // and BMP writers); false when none was open.
    virtual bool FinishWriter(fWriteBuffer* writer) = 0;
    virtual void FreeWriter(fWriteBuffer* writer) = 0;
    // Threads started with mp_start_thread that have not ended.
    virtual int RunningThreads() = 0;
    // Libraries opened with kr_open_library and not closed.
    virtual int OpenLibraries() = 0;

protected:
    ~Core() = default;
};

inline Services& services() {
    auto* s = static_cast<Services*>(ledger::control("KorvServices"));
    if (!s) ledger::fatal("the host's KorvServices is not loaded");
    return *s;
}
inline Core& core() {
    auto* c = static_cast<Core*>(ledger::control("KorvCore"));
    if (!c) ledger::fatal("the host's KorvCore is not loaded");
    return *c;
}

}  // namespace bench
