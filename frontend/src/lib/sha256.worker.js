// Hashes a Blob off the page's thread: {blob, piece} in, {hex} or {error} out.
import { sha256OfBlob } from './sha256.js'

onmessage = async ({ data }) => {
  try {
    postMessage({ hex: await sha256OfBlob(data.blob, data.piece) })
  } catch (e) {
    postMessage({ error: String(e?.message || e) })
  }
}
