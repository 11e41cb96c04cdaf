/** Numbers in [0, 1]; one source serves every companion of the field. */
export interface RandomSource {
  next(): number;
}

const MAX_U32 = 4_294_967_295;

/** A 32-bit value from the platform's cryptographic source, scaled to [0, 1]. */
export const cryptoRandom: RandomSource = {
  next() {
    const word = new Uint32Array(1);
    crypto.getRandomValues(word);
    return word[0]! / MAX_U32;
  },
};
