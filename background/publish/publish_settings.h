// Settings of the blob-storage client, read from the environment:
//   KORV_CA_FILE            PEM file of the certificate authorities to trust
//                           (default: the system's store).  TLS peer and host
//                           verification are always on.
//   KORV_ALLOW_PLAIN_HTTP   "1" lets a shared access signature name an http://
//                           endpoint (for tests against a local emulator);
//                           otherwise only https:// is accepted.
//   KORV_HTTP_LOW_SPEED_TIME  seconds a PUT may transfer less than one byte a
//                           second before it is abandoned (default 60).
#pragma once

namespace publish_settings {
const char* ca_file();  // null when not set
bool allow_plain_http();
long low_speed_time();
}  // namespace publish_settings
