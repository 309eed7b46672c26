// A host's stage built from the names and operations the plug-ins are given
// alone, with none of the host library's declarations: the stage manager, its
// stages and their LED walls, the base class of stage clients and the shot
// camera.  The objects are laid out unlike the host library's own, so a
// plug-in that reads the library's members instead of calling these
// functions reads the wrong bytes.
//
// The test program defines and exports these functions itself
// (stage_host.dynamic), so that the plug-ins it loads call them in place of
// the host library's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class KrMeshObj;
class KpxFXNode;

class LedWall {
public:
    const char* GetLabel() const;
    KrMeshObj* GetModel() const;
    void GetSize(int* width, int* height) const;
    double GetScale() const;
    void GetPosition(double* x, double* y, double* z) const;
    void GetRotation(double* x, double* y, double* z) const;

    // Host side: a wall with a model read from an OBJ file (null: none).
    LedWall(const std::string& label, const std::string& model_file, int width, int height, double scale,
            const double position[3], const double rotation[3]);
    ~LedWall();
    LedWall(const LedWall&) = delete;
    LedWall& operator=(const LedWall&) = delete;

private:
    double rotation_[3];
    uint32_t canary_ = 0x57414c4cu;
    int height_, width_;
    double position_[3];
    KrMeshObj* model_ = nullptr;
    double scale_;
    char label_[61];
};

class StageConfig {
public:
    int GetWallCount() const;
    LedWall* GetWall(int index) const;
    const char* GetLabel() const;

    // Host side: takes the walls.
    StageConfig(const std::string& label, std::vector<LedWall*> walls);
    ~StageConfig();
    StageConfig(const StageConfig&) = delete;
    StageConfig& operator=(const StageConfig&) = delete;

private:
    uint16_t count_;
    char label_[46];
    LedWall* walls_[8] = {};
};

class StageUpdateNotificationClient;

class StageManager {
public:
    static StageManager* GetInstance();
    StageConfig* GetActiveStage() const;

    // Host side: makes a stage the active one (taking it; null: none) and
    // calls slot 1 of every client with the stage and flag 0.
    void MakeActive(StageConfig* stage);
    // Calls slot 1 of every client with the active stage and a flag.
    void Notify(int flag);
    int ClientCount() const { return int(clients_.size()); }

private:
    friend class StageUpdateNotificationClient;
    uint64_t changes_ = 0;
    std::vector<StageUpdateNotificationClient*> clients_;
    StageConfig* active_ = nullptr;
};

class StageUpdateNotificationClient {
public:
    virtual void Slot0(int flags) = 0;
    virtual bool OnStageUpdate(StageConfig* stage, int flag);

protected:
    StageUpdateNotificationClient();
    ~StageUpdateNotificationClient();
};

// The shot camera: position, angles in degrees, vertical field of view, then
// values the plug-ins do not read.
struct CameraData {
    double values[16];
};

class CameraRenderStack {
public:
    static bool get_camera_data(KpxFXNode* node, double time, CameraData* out);
    // Host side: the camera every node sees (null: none).
    static void UseShotCamera(const CameraData* data);
};
