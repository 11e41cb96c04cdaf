// Pixel art of the companions, the moon and the emote glyphs.
//
// Figures are 24 x 24 grids of symbols: '.' transparent, 'o' the outline colour,
// '1' '2' '3' the character's fills (largest area first). Most figures are
// symmetric, so they are written as their left half (columns 0-11) and mirrored;
// asymmetric details (tails, patches) are painted on afterwards.

export const SIZE = 24;

/** Mirrors a 12-column left half into a full 24-column row. */
function sym(left) {
  if (left.length !== SIZE / 2) throw new Error(`half row must be 12 wide: "${left}"`);
  return left + [...left].reverse().join('');
}

function emptyRow() {
  return '.'.repeat(SIZE);
}

/** Builds a grid from { row: halfRow } (mirrored) entries; other rows stay empty. */
function figure(halves) {
  const rows = Array.from({ length: SIZE }, emptyRow);
  for (const [row, half] of Object.entries(halves)) rows[Number(row)] = sym(half);
  return rows.map((r) => [...r]);
}

/** Paints { row: [[col, symbols], ...] } onto a grid; '.' in symbols keeps the pixel. */
function paint(grid, patches) {
  const out = grid.map((r) => [...r]);
  for (const [row, runs] of Object.entries(patches)) {
    for (const [col, symbols] of runs) {
      [...symbols].forEach((s, i) => {
        if (s !== '.') out[Number(row)][col + i] = s;
      });
    }
  }
  return out;
}

/** Paints a run and its mirror image (for symmetric markings). */
function both(col, symbols) {
  const mirrored = [...symbols].reverse().join('');
  return [
    [col, symbols],
    [SIZE - col - symbols.length, mirrored],
  ];
}

function merge(...patchSets) {
  const out = {};
  for (const set of patchSets) {
    for (const [row, runs] of Object.entries(set)) out[row] = [...(out[row] ?? []), ...runs];
  }
  return out;
}

/** Replaces role letters by the character's fill symbols. */
function cast(grid, roles) {
  return grid.map((row) =>
    row.map((s) => {
      if (s === '.' || s === 'o' || s === '1' || s === '2' || s === '3') return s;
      const to = roles[s];
      if (to === undefined) throw new Error(`no colour for role ${s}`);
      return to;
    }),
  );
}

// Role letters of the shared figures: M main coat, L light coat, A accent
// (inner ears, nose), and for the birds W wing, C cap, B beak, F feet.

// ---------------------------------------------------------------- quadrupeds

// Body shared by cats, dogs and the rabbit: rows 15-22, legs in rows 21-22.
const QUAD_BODY = {
  15: '....oMMMLLLL',
  16: '...oMMMMLLLL',
  17: '...oMMMMMLLL',
  18: '...oMMMMMLLL',
  19: '...oMMMMMMLL',
  20: '...oMMMMMMMM',
  21: '....oMMoooMo',
  22: '....oooo.ooo',
};

/** Leg blocks (column ranges) of the quadrupeds and of the birds. */
export const QUAD_FEET = [
  [4, 7],
  [9, 11],
  [12, 14],
  [16, 19],
];
export const BIRD_FEET = [
  [8, 10],
  [13, 15],
];

const CAT_HEAD = {
  5: '....oo......',
  6: '....oAo.....',
  7: '....oAAooooo',
  8: '...oMMMMMMMM',
  9: '...oMMMMMMMM',
  10: '...oMMoMMMMM',
  11: '...oMMoMMLLA',
  12: '.oooMMMMLLoL',
  13: '....oMMMLLLL',
  14: '.....ooMLLLL',
};

const CAT_TAIL = {
  14: [[21, 'o']],
  15: [[20, 'oMo']],
  16: [[21, 'Mo']],
  17: [[21, 'Mo']],
  18: [[21, 'Mo']],
  19: [[21, 'o']],
};

const CAT_REST = figure({
  11: '....oo......',
  12: '....oAo.....',
  13: '....oAAooooo',
  14: '...oMMMMMMMM',
  15: '...oMMMMMMMM',
  16: '...oMooMMMMM',
  17: '...oMMMMMLLA',
  18: '..oMMMMMLLoL',
  19: '.oMMMMMMMLLL',
  20: '.oMMMMoLLLoL',
  21: '.oMMMMoLLLoL',
  22: '..oooooooooo',
});

const DOG_BODY_REST = {
  18: '..oLLLLLLLLL',
  19: '.oMMMMLLoLLL',
  20: '.oMMMMoLLLoL',
  21: '.oMMMMoLLLoL',
  22: '..oooooooooo',
};

const SHIBA_HEAD = {
  5: '....oo......',
  6: '...oLLo.....',
  7: '...oMLLooooo',
  8: '..oMMMMMMMMM',
  9: '..oMMMLMMMMM',
  10: '..oMMMoMMMMM',
  11: '..oMMMoMMMMM',
  12: '..oLLLLLLLLA',
  13: '...oLLLLLLoL',
  14: '....ooLLLLLL',
};

const CORGI_HEAD = {
  2: '...oo.......',
  3: '...oAo......',
  4: '...oAAo.....',
  5: '...oLLLo....',
  6: '...oMLLLo...',
  7: '...oMMMMoooo',
  8: '..oMMMMMMMML',
  9: '..oMMMMMMMML',
  10: '..oMMMoMMMML',
  11: '..oMMMoMMMLL',
  12: '..oMLLLLLLLA',
  13: '...oLLLLLLoL',
  14: '....ooLLLLLL',
};

const BLACKTAN_HEAD = {
  6: '.....ooooooo',
  7: '....oMMMMMMM',
  8: '..ooMMMMMMMM',
  9: '.oMoMMAMMMMM',
  10: '.oMoMLoLMMMM',
  11: '.oMoMLoLMMMM',
  12: '.oMoMLLLLLLo',
  13: '.oooLLLoLLLL',
  14: '....ooLLLLLL',
};

// ---------------------------------------------------------------- birds

const BIRD_STAND = figure({
  7: '.......ooooo',
  8: '.....ooCCCCC',
  9: '....oCCCCCCC',
  10: '...oMMMMMMMM',
  11: '...oMMoMMMMM',
  12: '..oMMMoMMMMB',
  13: '..oMMMMMMMMB',
  14: '..oWWMMMMMMM',
  15: '.oWWWMMMMMMM',
  16: '.oWWWMMMMMMM',
  17: '.oWWWWMMMMMM',
  18: '..oWWWMMMMMM',
  19: '...oWWMMMMMM',
  20: '....oooooooo',
  21: '.........F..',
  22: '........FFF.',
});

const BIRD_REST = figure({
  11: '.......ooooo',
  12: '.....ooCCCCC',
  13: '....oCCCCCCC',
  14: '...oMMMMMMMM',
  15: '..oMMooMMMMB',
  16: '..oMMMMMMMMB',
  17: '.oWWWMMMMMMM',
  18: '.oWWWWMMMMMM',
  19: '.oWWWWMMMMMM',
  20: '.oWWWWWMMMMM',
  21: '..oWWWWMMMMM',
  22: '...ooooooooo',
});

// ---------------------------------------------------------------- rabbit

const RABBIT_HEAD = {
  1: '.....oo.....',
  2: '....oMMo....',
  3: '....oMAMo...',
  4: '....oMAMo...',
  5: '....oMAMo...',
  6: '....oMAMo...',
  7: '....oMAMoooo',
  8: '...oMMMMMMMM',
  9: '...oMMMMMMMM',
  10: '...oMMoMMMMM',
  11: '...oMMoMMMMM',
  12: '...oMAMMMMMM',
  13: '....oMMMMMoM',
  14: '.....ooMMMMM',
};

const RABBIT_REST = figure({
  12: '..ooooooo...',
  13: '.oMMMAAAAoo.',
  14: '..oooooMMMMM',
  15: '...oMMMMMMMM',
  16: '...oMooMMMMM',
  17: '...oMMMMMMMM',
  18: '..oMAMMMMMoM',
  19: '.oMMMMMMMMMM',
  20: '.oMMMMoMMMoM',
  21: '.oMMMMoMMMoM',
  22: '..oooooooooo',
});

// ---------------------------------------------------------------- characters

const quad = (head) => figure({ ...head, ...QUAD_BODY });

export const CHARACTERS = [
  {
    id: 'cat-tabby',
    name: 'キジトラ',
    outline: '#24272B',
    fills: ['#8A8F94', '#E7E2D7', '#555B61'],
    feet: QUAD_FEET,
    stand: paint(
      cast(paint(quad(CAT_HEAD), CAT_TAIL), { M: '1', L: '2', A: '3' }),
      merge({ 8: both(9, '3.3'), 9: both(9, '3.3') }, { 16: both(4, '33'), 18: both(4, '33'), 15: [[21, '3']], 17: [[21, '3']] }),
    ),
    rest: paint(cast(CAT_REST, { M: '1', L: '2', A: '3' }), {
      14: both(9, '3.3'),
      19: both(2, '33'),
      21: both(2, '33'),
    }),
  },
  {
    id: 'cat-tuxedo',
    name: 'ハチワレ',
    outline: '#1C1E22',
    fills: ['#F0EEE7', '#34373D', '#D98F94'],
    feet: QUAD_FEET,
    stand: paint(
      cast(paint(quad(CAT_HEAD), CAT_TAIL), { M: '1', L: '1', A: '3' }),
      merge(
        { 8: both(4, '2222222'), 9: both(4, '22222'), 10: both(4, '22'), 11: both(4, '22') },
        { 15: both(5, '22'), 16: both(4, '222'), 17: both(4, '222'), 18: both(4, '222'), 19: both(4, '22') },
        { 15: [[21, '2']], 16: [[21, '2']], 17: [[21, '2']], 18: [[21, '2']] },
      ),
    ),
    rest: paint(
      cast(CAT_REST, { M: '1', L: '1', A: '3' }),
      merge(
        { 14: both(4, '2222222'), 15: both(4, '22222'), 16: both(4, '2') },
        { 19: both(2, '222'), 20: both(2, '222'), 21: both(2, '222') },
      ),
    ),
  },
  {
    id: 'cat-calico',
    name: '三毛猫',
    outline: '#29221E',
    fills: ['#F5EBDD', '#C87532', '#4B3B35'],
    feet: QUAD_FEET,
    stand: paint(cast(paint(quad(CAT_HEAD), CAT_TAIL), { M: '1', L: '1', A: '2' }), {
      8: [
        [4, '22222'],
        [15, '33333'],
      ],
      9: [
        [4, '2222'],
        [16, '3333'],
      ],
      10: [[4, '22']],
      18: [
        [4, '2222'],
        [17, '333'],
      ],
      19: [[17, '333']],
      14: [[21, '3']],
      15: [[21, '3']],
      16: [[21, '3']],
      17: [[21, '3']],
    }),
    rest: paint(cast(CAT_REST, { M: '1', L: '1', A: '2' }), {
      14: [
        [4, '22222'],
        [15, '33333'],
      ],
      15: [
        [4, '222'],
        [17, '333'],
      ],
      19: [[2, '2222']],
      20: [[2, '2222']],
      21: [[18, '333']],
    }),
  },
  {
    id: 'dog-shiba',
    name: '柴犬',
    outline: '#211815',
    fills: ['#E28E2E', '#F0D39C', '#4A2E20'],
    feet: QUAD_FEET,
    stand: paint(cast(quad(SHIBA_HEAD), { M: '1', L: '2', A: '3' }), {
      15: [[20, 'ooo']],
      16: [[21, '2o']],
      17: [[21, '1o']],
      18: [[21, 'o']],
      21: both(5, '22'),
    }),
    rest: paint(
      cast(
        figure({
          11: '....oo......',
          12: '...oLLo.....',
          13: '...oMLLooooo',
          14: '..oMMMMMMMMM',
          15: '..oMMMLMMMMM',
          16: '..oMMooMMMMM',
          17: '..oLLLLLLLLA',
          ...DOG_BODY_REST,
        }),
        { M: '1', L: '2', A: '3' },
      ),
      { 18: both(3, '11') },
    ),
  },
  {
    id: 'dog-corgi',
    name: 'コーギー',
    outline: '#2B1D15',
    fills: ['#C97832', '#F3DEB1', '#6A3B24'],
    feet: QUAD_FEET,
    stand: paint(cast(quad(CORGI_HEAD), { M: '1', L: '2', A: '3' }), { 21: both(5, '22') }),
    rest: cast(
      figure({
        8: '...oo.......',
        9: '...oAo......',
        10: '...oAAo.....',
        11: '...oLLLo....',
        12: '...oMLLLo...',
        13: '...oMMMMoooo',
        14: '..oMMMMMMMML',
        15: '..oMMMMMMMML',
        16: '..oMMooMMMML',
        17: '..oMLLLLLLLA',
        ...DOG_BODY_REST,
      }),
      { M: '1', L: '2', A: '3' },
    ),
  },
  {
    id: 'dog-blacktan',
    name: '黒茶の犬',
    outline: '#151517',
    fills: ['#36343A', '#B96C32', '#E4B760'],
    feet: QUAD_FEET,
    stand: paint(cast(quad(BLACKTAN_HEAD), { M: '1', L: '2', A: '3' }), {
      21: both(5, '22'),
      17: [[20, 'o1o']],
      18: [[20, 'o1o']],
      19: [[21, 'o']],
    }),
    rest: cast(
      figure({
        12: '.....ooooooo',
        13: '....oMMMMMMM',
        14: '..ooMMMMMMMM',
        15: '.oMoMMAMMMMM',
        16: '.oMoLooLMMMM',
        17: '.oMoMLLLLLLo',
        ...DOG_BODY_REST,
        18: '.oooLLLoLLLL',
      }),
      { M: '1', L: '2', A: '3' },
    ),
  },
  {
    id: 'bird-sparrow',
    name: 'すずめ',
    outline: '#201A16',
    fills: ['#D8C29B', '#4F3221', '#8C5935'],
    feet: BIRD_FEET,
    stand: paint(cast(BIRD_STAND, { M: '1', W: '2', C: '3', B: 'o', F: '3' }), {
      14: both(11, '2'),
    }),
    rest: paint(cast(BIRD_REST, { M: '1', W: '2', C: '3', B: 'o', F: '3' }), {
      14: both(4, '33'),
      17: both(11, '2'),
    }),
  },
  {
    id: 'bird-chick',
    name: 'ひよこ',
    outline: '#3A2B1B',
    fills: ['#F2D76D', '#E6B43F', '#E47B2D'],
    feet: BIRD_FEET,
    stand: cast(BIRD_STAND, { M: '1', W: '2', C: '1', B: '3', F: '3' }),
    rest: cast(BIRD_REST, { M: '1', W: '2', C: '1', B: '3', F: '3' }),
  },
  {
    id: 'bird-white',
    name: '白い鳥',
    outline: '#22272A',
    fills: ['#E7ECEB', '#A6B0B6', '#D5978A'],
    feet: BIRD_FEET,
    stand: cast(BIRD_STAND, { M: '1', W: '2', C: '1', B: '3', F: '3' }),
    rest: cast(BIRD_REST, { M: '1', W: '2', C: '1', B: '3', F: '3' }),
  },
  {
    id: 'rabbit',
    name: 'うさぎ',
    outline: '#28211C',
    fills: ['#F0D7AA', '#E79B91', '#4A302A'],
    feet: QUAD_FEET,
    stand: paint(cast(quad(RABBIT_HEAD), { M: '1', L: '1', A: '2' }), {
      12: both(11, '3'),
    }),
    rest: paint(cast(RABBIT_REST, { M: '1', L: '1', A: '2' }), {
      17: both(11, '3'),
    }),
  },
];

// ---------------------------------------------------------------- moon and emotes

export const MOON = { size: 16, colour: '#F1DFB9' };

/** Crescent opening to the right: a disc with a shifted disc taken out of it. */
export function moonMask() {
  const { size } = MOON;
  const rows = [];
  for (let y = 0; y < size; y++) {
    let row = '';
    for (let x = 0; x < size; x++) {
      const cx = x + 0.5;
      const cy = y + 0.5;
      const outer = (cx - 8) ** 2 + (cy - 8) ** 2 <= 6.6 ** 2;
      const inner = (cx - 11.5) ** 2 + (cy - 7) ** 2 <= 6 ** 2;
      row += outer && !inner ? '#' : '.';
    }
    rows.push(row);
  }
  return rows;
}

export const EMOTES = [
  {
    kind: 'dots',
    label: '…',
    colour: '#F2F0EA',
    alpha: 220,
    rows: ['............', '##...##...##', '##...##...##', '............'],
  },
  {
    kind: 'zz',
    label: 'zz',
    colour: '#F2F0EA',
    alpha: 220,
    rows: ['#####....', '...#.....', '..#......', '.#.......', '#####....', '......###', '.......#.', '......###'],
  },
  {
    kind: 'fuu',
    label: 'ふぅ〜',
    colour: '#F2F0EA',
    alpha: 220,
    rows: ['.##....#', '#..#..#.', '....##..'],
  },
  {
    kind: 'note',
    label: '♪',
    colour: '#D8A13A',
    alpha: 235,
    rows: ['...##..', '...#.#.', '...#..#', '...#...', '.###...', '####...', '.##....'],
  },
  {
    kind: 'kira',
    label: '✦',
    colour: '#F0DCB9',
    alpha: 225,
    rows: ['....#....', '....#....', '...###...', '..#####..', '#########', '..#####..', '...###...', '....#....', '....#....'],
  },
];
