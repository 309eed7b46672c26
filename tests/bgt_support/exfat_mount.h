// An exFAT file system in an image file, mounted through FUSE (the
// distribution's exfat-fuse, formatted by exfatprogs' mkfs.exfat) for the
// length of a test: a destination without hard links or the no-replace
// rename, as camera media and many external disks are.  Header only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "process_rig.h"

namespace bgtrig {

class ExfatMount {
public:
    // True when the machine has a FUSE device; without one no exFAT volume
    // can be mounted here (a test says so and skips).
    static bool HasFuseDevice() { return access("/dev/fuse", R_OK | W_OK) == 0; }

    // Makes the image `image` of `megabytes`, formats it and mounts it on
    // `folder` (made here).  Mounted() tells whether that worked, Why() what
    // failed.
    ExfatMount(const std::string& image, const std::string& folder, int megabytes = 256) : folder_(folder) {
        const std::string mkfs = Program("mkfs.exfat"), mount = Program("mount.exfat-fuse");
        if (mkfs.empty()) {
            why_ = "mkfs.exfat is missing: install exfatprogs (scripts/setup does)";
            return;
        }
        if (mount.empty()) {
            why_ = "mount.exfat-fuse is missing: install exfat-fuse (scripts/setup does)";
            return;
        }
        std::filesystem::create_directories(folder_);
        int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool sized = fd >= 0 && ftruncate(fd, static_cast<off_t>(megabytes) << 20) == 0;
        if (fd >= 0) close(fd);
        std::string out;
        if (!sized || Sh(mkfs + " " + Quote(image), &out) != 0) {
            why_ = "cannot make the exFAT image " + image + ": " + out;
            return;
        }
        // As root the FUSE driver wants a block device: a loop device over
        // the image, detached again at once so that it goes with the mount.
        std::string device;
        if (Sh("losetup --find --show " + Quote(image), &device) != 0) {
            why_ = "no loop device for the image: " + device;
            return;
        }
        while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
        int mounted = Sh(mount + " " + Quote(device) + " " + Quote(folder_), &out);
        Sh("losetup -d " + Quote(device));
        if (mounted != 0 || !Listed()) {
            why_ = "cannot mount " + image + " through FUSE on " + folder_ + ": " + out;
            return;
        }
        mounted_ = true;
    }
    ~ExfatMount() { Unmount(); }
    ExfatMount(const ExfatMount&) = delete;
    ExfatMount& operator=(const ExfatMount&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Why() const { return why_; }
    const std::string& Folder() const { return folder_; }

    // Unmounts (lazily when the volume is still busy, so that it never
    // outlives the test).
    void Unmount() {
        if (!mounted_) return;
        mounted_ = false;
        if (Sh("umount " + Quote(folder_)) != 0) Sh("umount -l " + Quote(folder_));
    }

private:
    // The program's path, searched where the system keeps such programs too.
    static std::string Program(const std::string& name) {
        for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
            std::string path = dir + name;
            if (access(path.c_str(), X_OK) == 0) return path;
        }
        return "";
    }
    // True when the mount table lists a FUSE block file system on the folder.
    bool Listed() const {
        std::string table = ReadFile("/proc/self/mounts");
        std::string canonical = std::filesystem::weakly_canonical(folder_).string();
        return table.find(" " + canonical + " fuseblk ") != std::string::npos;
    }

    std::string folder_;
    std::string why_;
    bool mounted_ = false;
};

}  // namespace bgtrig
