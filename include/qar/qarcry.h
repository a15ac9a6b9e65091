/* qarcry.h - the encryption service of libqar.so.
 *
 * Authenticated encryption (XChaCha20-Poly1305) with a fresh random nonce per value,
 * under the 32-byte key in the file named by QAR_KEYFILE (default
 * $XDG_CONFIG_HOME/zcl/key, else $HOME/.config/zcl/key). The key file must be a regular
 * file readable and writable by its owner only (no group or other bits).
 * Output text: base64 (standard alphabet, padded) of nonce || ciphertext || tag, never
 * holding a NUL or a single quote. The key is read from its file on every call and wiped
 * from memory afterwards; there is no fallback key. */
#ifndef QARCRY_H
#define QARCRY_H

#include "qarexport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: 0 success, each failure its own code. */
#define CRY_OK 0
#define CRY_ERR_ARGUMENT 1   /* null pointer, negative length, or output too long for int */
#define CRY_ERR_SELECTOR 2   /* a selector other than "default" */
#define CRY_ERR_NO_KEY 3     /* no key file path, or file missing, unreadable, not regular */
#define CRY_ERR_KEY_MODE 4   /* key file with any group or other permission bit */
#define CRY_ERR_KEY_LENGTH 5 /* key file not exactly 32 bytes */
#define CRY_ERR_INIT 6       /* the crypto library could not start */
#define CRY_ERR_NO_MEMORY 7
#define CRY_ERR_MALFORMED 8   /* not base64, or too short to hold a nonce and tag */
#define CRY_ERR_AUTH 9        /* altered, truncated, or made with another key */
#define CRY_ERR_KEY_EXISTS 10 /* CRY_CreateKeyFile: the file exists already */
#define CRY_ERR_IO 11         /* CRY_CreateKeyFile: no path, or cannot create/write it */

/* Encrypts inputLength bytes of input (0 is fine; input must still not be null). Both
 * selectors must be "default". Returns 0 and sets *output (release with CRY_Free) and
 * *outputLength (bytes, no NUL counted; the text is also NUL-terminated). On failure
 * returns a CRY_ERR_ code and, when the pointers are given, sets *output to null and
 * *outputLength to 0. */
QAR_API int CRY_Encrypt(char *input, int inputLength, char **output, int *outputLength,
                        const char *selector1, const char *selector2);
/* Decrypts a text made by CRY_Encrypt. Returns 0 and sets *output (CRY_Free) and
 * *outputLength; the plain text is also NUL-terminated. Failure as for CRY_Encrypt. */
QAR_API int CRY_Decrypt(char *input, int inputLength, char **output, int *outputLength);
QAR_API void CRY_Free(char *output);

/* The key file path in force (QAR_KEYFILE or the default); "" when none can be formed.
 * $XDG_CONFIG_HOME counts only when absolute. The text stays valid until the next call
 * on the same thread. */
QAR_API const char *CRY_KeyFilePath(void);
/* Creates a fresh random key at `path` (null: CRY_KeyFilePath()), mode 0600, creating
 * missing parent folders with mode 0700. Never overwrites an existing file. */
QAR_API int CRY_CreateKeyFile(const char *path);
/* Writes a fingerprint of the key in force to `text`: CRY_FINGERPRINT_SIZE - 1 lower-case
 * hex digits and a NUL. The same key always gives the same fingerprint, another key
 * another; the key cannot be learnt from it. Returns 0, or the code of loading the key
 * (CRY_ERR_NO_KEY, CRY_ERR_KEY_MODE, ...) with `text` empty; CRY_ERR_ARGUMENT for a null
 * `text` or a `size` below CRY_FINGERPRINT_SIZE. */
#define CRY_FINGERPRINT_SIZE 33
QAR_API int CRY_KeyFingerprint(char *text, int size);
/* A short English description of a result code. */
QAR_API const char *CRY_ErrorText(int code);

/* Sealed values, for the host tool and the network server only (command libraries keep
 * to the three operations above). A sealed value is the base64 of a libsodium sealed
 * box: anybody holding the public key can make one, only the secret key opens it.
 *
 * CRY_SealTo: from now on CRY_Encrypt seals each value to `publicKey`
 * (CRY_PUBLIC_KEY_BYTES) and reads no key file; null goes back to the key file.
 * CRY_OpenSealedWith: loads the secret key of the key file `path` (a key file as above)
 * and writes its public key into `publicKey`; from now on CRY_Decrypt also opens values
 * sealed to that key, besides those made with the key file in force. Null `path` forgets
 * the key. Both settings hold for the whole process. */
#define CRY_PUBLIC_KEY_BYTES 32
QAR_API int CRY_SealTo(const unsigned char *publicKey);
QAR_API int CRY_OpenSealedWith(const char *path, unsigned char *publicKey);

#ifdef __cplusplus
}
#endif

#endif
