// An exFAT volume in an image file, mounted through FUSE (exfat-fuse) from a
// loop device, as an external disk is: its files keep their inode while
// rewritten, their change time follows the modification time in steps of a
// second, and the volume mounted again from another loop device gets another
// device number, as a disk plugged in again does.  Needs root (loop devices,
// mounting), /dev/fuse, losetup, mkfs.exfat and mount.exfat-fuse.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "../bgt_support/process_rig.h"

namespace peers {

class ExfatVolume {
public:
    // Makes an empty volume of `mib` MiB in the image file and mounts it on
    // `mount_point` (made when missing).
    ExfatVolume(std::string image, std::string mount_point, int mib = 64)
        : image_(std::move(image)), mount_point_(std::move(mount_point)) {
        std::filesystem::create_directories(mount_point_);
        std::string out;
        if (bgtrig::Sh("truncate -s " + std::to_string(mib) + "M " + bgtrig::Quote(image_) + " && mkfs.exfat " +
                           bgtrig::Quote(image_),
                       &out) != 0)
            throw std::runtime_error("mkfs.exfat: " + out);
        loop_ = Attach();
        try {
            Mount();
        } catch (...) {
            Detach(loop_);
            throw;
        }
    }
    ~ExfatVolume() {
        Unmount();
        Detach(loop_);
    }
    ExfatVolume(const ExfatVolume&) = delete;
    ExfatVolume& operator=(const ExfatVolume&) = delete;

    // Unmounts the volume and mounts it again from another loop device: its
    // files get another device number.
    void RemountElsewhere() {
        const std::string other = Attach();  // while the first is attached: another device
        Unmount();
        Detach(loop_);
        loop_ = other;
        Mount();
    }
    const std::string& LoopDevice() const { return loop_; }

private:
    std::string Attach() {
        std::string out;
        if (bgtrig::Sh("losetup -f --show " + bgtrig::Quote(image_), &out) != 0)
            throw std::runtime_error("losetup: " + out);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    static void Detach(const std::string& loop) {
        if (!loop.empty()) bgtrig::Sh("losetup -d " + bgtrig::Quote(loop));
    }
    void Mount() {
        std::string out;
        if (bgtrig::Sh("mount.exfat-fuse " + bgtrig::Quote(loop_) + " " + bgtrig::Quote(mount_point_), &out) != 0)
            throw std::runtime_error("mount.exfat-fuse: " + out);
        mounted_ = true;
    }
    void Unmount() {
        if (!mounted_) return;
        mounted_ = false;
        // The file system's daemon writes everything back before the
        // unmount returns.
        std::string out;
        if (bgtrig::Sh("umount " + bgtrig::Quote(mount_point_), &out) != 0)
            bgtrig::Sh("umount -l " + bgtrig::Quote(mount_point_));
    }

    std::string image_, mount_point_, loop_;
    bool mounted_ = false;
};

}  // namespace peers
