// Every fixed text the page shows, in one place. Views never show error codes;
// each failure maps to one of these texts.
import type { CharacterId, PresenceFailure, Strength } from './ports/types';

/** Hours then minutes: 0分, 45分, 1時間, 1時間15分. */
export function durationText(minutes: number): string {
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  if (hours > 0) return rest > 0 ? `${hours}時間${rest}分` : `${hours}時間`;
  return `${rest}分`;
}

export const BRAND = 'PELORINE';

export const capsuleTexts = {
  pauseTimeoutStatus: 'しばらくお休みしていたため、この時間はいったん終了しました。いつでもまた始められます。',
  /** A command that did not answer within the page's bound. */
  noAnswer: '応答がなく、完了を確認できませんでした。もう一度お試しください。',
} as const;

export const rhythmTexts = {
  startLabel: (focusMinutes: number, open: boolean) => (open ? '時間を決めずに はじめる' : `${focusMinutes}分 はじめる`),
  summary: (focusMinutes: number, breakMinutes: number, open: boolean) =>
    open ? `時間を決めない・休憩${breakMinutes}分` : `集中${focusMinutes}分・休憩${breakMinutes}分`,
  sheetHeading: '集中と休憩の長さ',
  back: '戻る',
  focusLabel: '集中',
  breakLabel: '休憩',
  openEnded: '時間を決めない',
  openEndedNote: '区切るまで数えます（最長180分）',
  range: (min: number, max: number) => `${min}〜${max}分`,
  chip: (label: string, minutes: number) => `${label}${minutes}分`,
  stepDown: '－',
  stepUp: '＋',
  stepDownLabel: (label: string) => `${label}を5分短く`,
  stepUpLabel: (label: string) => `${label}を5分長く`,
  inputLabel: (label: string) => `${label}（分）`,
  minutesUnit: '分',
} as const;

export const waitingTexts = {
  cardLabel: '待機',
  sceneLabel: '相棒のいる夜の景色',
  brand: BRAND,
  tagline: '静かに、いっしょに。',
  selfCompanion: '自分の相棒',
  presenceHint: '誰かが静かに作業しています',
  todayLabel: 'これまでの記録を見る',
  today: (sessions: number, minutes: number) => `今日 ${sessions}回・${minutes}分`,
  todayNote: '静かな作業のきろく',
  rhythmButtonLabel: (summary: string) => `${summary}、長さを変える`,
  chevron: '›',
  settings: '設定',
  quitConfirm: 'もう一度押すと終了',
  quit: '終了',
  quitLabel: 'PELORINEを終了',
  quitArmedLabel: 'もう一度押すとPELORINEを終了',
} as const;

export const breakTexts = {
  cardLabel: '休憩提案',
  headingOver: '次はどうしますか',
  heading: 'ひと息つきますか',
  subOver: '続けても、もう少し休んでも。',
  sub: '休んでも、続けても、どちらでも。',
  continue: '続ける',
  restMore: (minutes: number) => `もう${minutes}分休む`,
  rest: (minutes: number) => `${minutes}分休む`,
  endForToday: 'きょうは終了',
  chimeInviteDone: '木の音で知らせます。設定で変えられます。',
  chimeInvite: '終わりを音で知らせる',
  chimeInviteClose: '×',
  chimeInviteCloseLabel: 'この案内を閉じる',
  emotesLabel: 'きぶんを送る',
  emotesDisabled: '弱く/非表示の間は出せません',
} as const;

/** The ended line above the break card; `ago` is in seconds. */
export const endedLine = {
  ago: (secondsAgo: number) => (secondsAgo < 60 ? 'たった今' : `${Math.floor(secondsAgo / 60)}分前`),
  split: (focusedSeconds: number) => {
    const m = Math.floor(focusedSeconds / 60);
    return m > 0 ? `${m}分の集中を区切りました` : '集中を区切りました';
  },
  breakElapsed: (ago: string) => `休憩が終わりました · ${ago}`,
  focusElapsed: (focusedSeconds: number, ago: string, open: boolean) => {
    const m = Math.floor(focusedSeconds / 60);
    return open ? `${m}分になったので区切りました · ${ago}` : `${m}分の集中が終わりました · ${ago}`;
  },
} as const;

export const focusCapsuleTexts = {
  focusLabel: '集中中',
  breakLabel: '休憩中',
  paused: '一時停止中',
  breakMode: '休憩',
  countingUp: '経過',
  pause: '⏸',
  pauseCaption: '一時停止',
  resume: '▶',
  resumeCaption: '再開',
  end: '■',
  endCaption: '終了',
  splitCaption: '区切る',
  endArmed: 'もう一度押すと終了',
  splitArmed: 'もう一度押すと区切る',
  strengthGlyph: { normal: '●', weak: '◐', hidden: '○' } satisfies Record<Strength, string>,
  strengthCaption: { normal: '表示: ふつう', weak: '表示: 弱く', hidden: '表示: 非表示' } satisfies Record<Strength, string>,
  emote: '…',
  emoteCaption: 'きぶん',
  emoteDisabled: '弱く/非表示の間は出せません',
  emotePaletteLabel: '気配エモート',
  dragGrip: '⠿',
  dragGripLabel: 'ウィンドウを移動',
  dragGripCaption: '移動',
  hiddenDotLabel: 'タイマー動作中',
  reconnecting: '再接続中',
  retry: '再試行',
  retryLabel: '部屋への接続を再試行',
  retrying: '接続中',
  retryFailed: '再試行できませんでした。',
  timerKeepsRunning: 'タイマーはそのまま使えます。',
  contactSupport: '設定のお問い合わせからご連絡ください。',
} as const;

export const presenceFailureTexts: Record<PresenceFailure, string> = {
  capacity_reached: '部屋への接続受付が混み合っています。',
  network_unavailable: 'ネットワークに接続できません。',
  credential_unavailable: '部屋への接続を確認できません。',
  rate_limited: '少し待ってから接続をお試しください。',
  service_unavailable: '現在、部屋に接続できません。',
};

export const companionNames: Record<CharacterId, string> = {
  'cat-tabby': 'キジトラ',
  'cat-tuxedo': 'ハチワレ',
  'cat-calico': '三毛猫',
  'dog-shiba': '柴犬',
  'dog-corgi': 'コーギー',
  'dog-blacktan': '黒茶の犬',
  'bird-sparrow': 'すずめ',
  'bird-chick': 'ひよこ',
  'bird-white': '白い鳥',
  rabbit: 'うさぎ',
};

export const strengthNames: Record<Strength, string> = { normal: 'ふつう', weak: '弱く', hidden: '非表示' };
export const ambientSoundNames = { silence: '無音', rain: '雨', night: '夜' } as const;
export const endChimeNames = { none: 'なし', wood: '木', bell: '鈴' } as const;

export const settingsTexts = {
  cardLabel: '設定',
  heading: '設定',
  close: '閉じる',
  companionLabel: '相棒を選ぶ',
  companionImage: (name: string) => `いまの相棒: ${name}`,
  previousCompanion: '‹',
  previousCompanionLabel: '前の相棒',
  nextCompanion: '›',
  nextCompanionLabel: '次の相棒',
  hiddenWhileWorking: '作業中は表示されません',
  companionCount: (n: number) => `${n} / 10`,
  sceneHeading: '見え方と音',
  strength: '気配の表示',
  strengthOption: (name: string) => `表示強度: ${name}`,
  ambientSound: '環境音',
  volume: '音量',
  ambientVolumeLabel: '環境音の音量',
  endChime: '終わりの音',
  endChimeOption: (name: string) => `終わりの音: ${name}`,
  endChimeVolumeLabel: '終わりの音の音量',
  endChimeHint: '集中と休憩の終わりに1回だけ鳴ります。',
  showTime: '残り時間を表示',
  supportHeading: 'サポート',
  sendFeedback: 'フィードバックを送る',
  reportIssue: '不具合を報告',
  replayOnboarding: '使い方をもう一度見る',
  dataZoneLabel: 'データ管理',
  deleteAll: 'データをすべて削除',
  deleting: '削除中…',
  version: (version: string) => `PELORINE ${version}`,
} as const;

export const measurementTexts = {
  heading: '利用状況の共有',
  details: '詳しく',
  share: '共有する',
  changing: '変更中…',
  unreadable: '状態を確認できません',
  checking: '確認中…',
  preparing: '準備中',
  switchLabel: '利用状況を共有する',
  note: '開始・完了などの回数を日ごとに送ります。作業内容や画面は送りません。',
  recheck: '共有設定を再確認',
  pending: (count: number) =>
    `サーバーのデータ削除待ち（${count}件）です。削除依頼は完了確認または元の観測期限（同意から最大90日）まで保持します。アンインストール後は再送できないため、削除完了を先に確認してください。`,
  complete: 'サーバーのデータ削除を確認しました。',
  expired: '削除依頼の保持期限が終了しました。サーバーの削除完了は確認できていません。',
  statusError: '共有設定を確認できませんでした。もう一度お試しください。',
  changeError: '共有設定を変更できませんでした。状態を確認して、もう一度お試しください。',
} as const;

export const sheetTexts = {
  deleteLabel: '削除の確認',
  deleteHeading: 'すべてのデータを削除しますか？',
  deleteBody: 'この端末の記録がすべて消えます。利用状況の共有も止め、サーバーへ削除を依頼します。',
  deleteCaution: 'アンインストール後は再送できないため、削除完了を先に確認してください。',
  dismiss: 'やめる',
  confirmDelete: '削除する',
  close: '閉じる',
  reportLabel: '不具合報告の確認',
  reportBody: '診断情報（動作ログ）を送信します。作業内容やスクリーンショットは含まれません。',
  confirmReport: '送信する',
  measurementTitle: '利用状況の共有について',
  measurementFacts: [
    ['送るもの', '同意後の日ごとの開始・完了回数や気配の利用状況を運営に共有します。'],
    ['送らないもの', '作業内容・画面・入力・使用アプリは取得しません。過去の記録は送りません。'],
    ['保管', '同意から最大90日です。'],
    [
      'やめると',
      'OFFにすると共有を止め、サーバーのデータ削除を依頼します。オフラインの削除依頼も、完了確認または元の観測期限（同意から最大90日）まで保持します。',
    ],
  ] as const,
  measurementCaution: '共有しなくてもすべての機能を使えます。',
} as const;

export const reportTexts = {
  sent: '報告を送信しました。ありがとうございます。',
  exported: '送信できませんでした。診断ファイルをデスクトップに書き出しました。',
  failed: '送信にも診断ファイルの書き出しにも失敗しました。もう一度お試しください。',
} as const;

export const deleteAllTexts = {
  credentialSuffix: '鍵の削除だけ完了できませんでした。もう一度お試しください。',
  measurementSuffix: '利用状況の共有停止・削除依頼を完了できませんでした。設定からもう一度削除してください。',
  measurementAndCredentialSuffix: '利用状況の共有停止・削除依頼と鍵の削除を完了できませんでした。設定からもう一度削除してください。',
  failed: '削除を完了できませんでした。もう一度お試しください。',
  deleted: 'この端末の記録を削除しました。',
  checkingServer: 'サーバーの削除状況を確認中…',
  serverUnknown: 'サーバーの削除状況は確認できませんでした。',
  serverNone: 'サーバーへの削除依頼はありません。',
} as const;

export const onboardingTexts = {
  label: 'はじめの説明',
  pages: [
    { heading: '誰かの気配', body: ['今ここで作業している人が、', '小さないきものの姿で現れます。'], button: '次へ' },
    { heading: '話さなくていい', body: ['名前、顔、作業内容は見えません。', 'チャットはありません。'], button: '次へ' },
    {
      heading: '見ないもの',
      body: ['画面、キー入力、使っているアプリは取得しません。', '表示されるライブの生物は、実在する利用者だけです。'],
      button: 'OK',
    },
  ],
  previewAlt: '気配のプレビュー',
  localRecordsNote: '開始・完了などの記録はこの端末に保存されます。運営への利用状況の共有は任意で、別途同意した場合だけ行います。',
  pageDots: (n: number) => `${n}/3ページ`,
  completeError: '案内の完了を保存できませんでした。もう一度お試しください。',
} as const;

export const consentTexts = {
  label: '利用状況の共有（任意）',
  heading: '改善への協力を選ぶ',
  paragraphs: [
    '使いやすさの改善のため、日ごとの開始・完了回数、接続結果、OS・アプリ版などを運営へ共有します。',
    '作業内容・画面・入力・使用アプリは取得しません。',
    '共有は任意です。協力しなくてもすべての機能を使えます。設定から後で変更でき、OFFにすると共有を止め、データの削除を依頼します。',
    'データの保持は最大90日です。',
  ],
  privacyPolicy: 'プライバシーポリシー',
  privacyError: 'プライバシーポリシーを開けませんでした。リンクからもう一度お試しください。',
  choiceSaved: '共有設定は保存しました。案内の完了を保存します。',
  retryComplete: '完了を再試行',
  loading: '共有設定を確認中です。協力しない選択は先に進められます。',
  unreadable: '共有設定を確認できません。協力しない選択は保存を試せます。',
  unavailable: 'この版では共有を有効にできません。協力しないで始められます。',
  optIn: '協力する',
  optOut: '協力しない',
  recheck: '状態を再確認',
  deferNote: '設定の保存は未完了です。次回起動時にもう一度案内します。',
  defer: '今は案内を閉じる',
  saveError: '共有設定を保存できませんでした。状態を確認して、もう一度お試しください。',
  saveIncomplete: '共有設定の保存は未完了です。',
  deferredStatus: '共有設定の保存は未完了です。設定から再確認してください。次回起動時にもう一度案内します。',
} as const;

export const fieldTexts = {
  label: 'PELORINE field overlay',
  self: '自分の相棒',
  member: '実在する誰かの気配',
} as const;

export const weekdayShort = ['日', '月', '火', '水', '木', '金', '土'] as const;
export const weekdayLong = ['日曜日', '月曜日', '火曜日', '水曜日', '木曜日', '金曜日', '土曜日'] as const;

export const historyTexts = {
  title: 'きろく',
  previousMonth: '前の月',
  nextMonth: '次の月',
  previousArrow: '‹',
  nextArrow: '›',
  thisMonth: '今月',
  navLabel: '月を選ぶ',
  monthHeading: (year: number, month: number) => `${year}年 ${month}月`,
  currentMonthNote: '静かな作業のあった日',
  gridLabel: (year: number, month: number) => `${year}年${month}月の記録`,
  shoreLabel: 'その日の記録',
  companionAlt: 'いまの相棒',
  summaryLabel: (month: number) => `${month}月の合計`,
  /** "3月9日 土曜日 2回 1時間5分"; future days carry no count. */
  dayLabel: (month: number, day: number, weekday: number, sessions: number, minutes: number, future: boolean) => {
    const base = `${month}月${day}日 ${weekdayLong[weekday]}`;
    if (future) return base;
    return sessions > 0 ? `${base} ${sessions}回 ${durationText(minutes)}` : `${base} 記録なし`;
  },
  detailDate: (month: number, day: number, isToday: boolean) => `${month}月${day}日${isToday ? '・今日' : ''}`,
  detailCount: (sessions: number, minutes: number) => (sessions > 0 ? `${sessions}回・${durationText(minutes)}` : '記録なし'),
  detailCaption: '静かに作業した時間',
  emptyHeading: 'まだ記録はありません。',
  emptyBody: 'セッションをひとつ終えると、その日の下に静かな波紋が残ります。',
  monthEmpty: 'この月の記録はありません',
  monthTotal: (month: number) => `${month}月の合計時間`,
  completedCount: '完了した回数',
  sessions: (n: number) => `${n}回`,
} as const;

export const feedbackTexts = {
  title: 'フィードバック',
  intro: '感想・要望・困りごとを開発者に送れます。名前や作業内容は送信されません。',
  messageLabel: 'フィードバック本文',
  count: (length: number) => `${length} / 2000`,
  sent: '送信しました。ありがとうございます。',
  failed: '送信できませんでした。時間をおいてもう一度お試しください。',
  send: '送信',
  sending: '送信中…',
  close: '閉じる',
} as const;

export const shareTexts = {
  button: 'Xに投稿',
  eyebrow: '今日',
  caption: '集中しました',
  detail: (sessions: number) => `${sessions}回`,
  brand: BRAND,
  saved: '画像をダウンロードに保存しました',
  browserNotOpenedSuffix: '。Xの投稿画面を開けませんでした',
  copied: '画像をコピーしました',
  pasteHint: (pasteKey: string) => `Xで${pasteKey}を押して貼り付け`,
  browserNotOpened: 'Xの投稿画面を開けませんでした',
  pasteKeyWindows: 'Ctrl+V',
  pasteKeyMac: 'command+V',
  savedAlt: '保存した画像',
  copiedAlt: 'コピーした画像',
  noRecord: '今日の記録がありません',
  busy: '処理中です',
  recordFailed: '記録を読み直せませんでした。もう一度押してください',
  imageFailed: '画像を作れませんでした。もう一度押してください',
  nativeFailed: '投稿の準備ができませんでした。もう一度押してください',
} as const;
