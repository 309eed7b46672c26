// Uploads one file as a block blob with the storage service's own JavaScript
// client (tests/peers), for the publishing bench to compare with:
//   node official_client.js SAS_URL BLOB FILE BLOCK_MIB CONCURRENCY
// SAS_URL is the container's; the server's certificate is trusted through
// NODE_EXTRA_CA_CERTS.  Prints the seconds the upload took (the client's
// loading and the process start are not counted).
"use strict";
const path = require("path");

const root = path.resolve(__dirname, "..", "..");
const { ContainerClient } = require(path.join(root, "tests", "peers", "node_modules", "@azure", "storage-blob"));

async function main() {
  const [sasUrl, blob, file, blockMib, concurrency] = process.argv.slice(2);
  if (!concurrency) throw new Error("usage: official_client.js SAS_URL BLOB FILE BLOCK_MIB CONCURRENCY");
  const blockSize = Number(blockMib) * 1024 * 1024;
  const client = new ContainerClient(sasUrl).getBlockBlobClient(blob);
  const started = process.hrtime.bigint();
  // Blocks of the given size whatever the file's size: no single-shot upload.
  await client.uploadFile(file, { blockSize, concurrency: Number(concurrency), maxSingleShotSize: blockSize });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  console.log(seconds.toFixed(3));
}

main().catch((e) => {
  console.error(e && e.message ? e.message : String(e));
  process.exit(1);
});
