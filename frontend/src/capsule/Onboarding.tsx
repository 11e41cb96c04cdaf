// First-run explanation and the optional usage-measurement consent. The state
// is the capsule store's and the handlers are the onboarding flow's; this
// only draws them.
import { Fragment, useEffect, useRef } from 'react';
import { ONBOARDING_PREVIEWS } from '../sprites';
import { consentTexts, onboardingTexts } from '../texts';
import type { OnboardingState } from './onboardingState';
import { Phrased } from '../phrases';

declare const __PELORINE_WEB_ORIGIN__: string;

/** The maker's privacy page: the same address the native side allows. */
export const PRIVACY_URL = `${__PELORINE_WEB_ORIGIN__}/privacy/`;

export type AvailabilityLine = 'loading' | 'unreadable' | 'unavailable' | null;

export interface OnboardingProps {
  state: OnboardingState;
  /** A deletion runs: the pages' button waits too. */
  deleting: boolean;
  canChoose: boolean;
  availability: AvailabilityLine;
  measurementError: boolean;
  measurementLoading: boolean;
  /** Absent outside the shell: the privacy link is then an ordinary link. */
  openPrivacy?: () => void;
  onNext: () => void;
  onComplete: () => void;
  onChoose: (on: boolean) => void;
  onRecheck: () => void;
  onDefer: () => void;
}

export function Onboarding(props: OnboardingProps) {
  const { state } = props;
  return state.consentShown ? <ConsentStep {...props} /> : <OnboardingPage {...props} />;
}

function OnboardingPage({ state, deleting, onNext, onComplete }: OnboardingProps) {
  const page = onboardingTexts.pages[state.page];
  const busy = state.busy || deleting;
  return (
    <section className="onboarding" aria-label={onboardingTexts.label}>
      <div className="onboarding__window">
        <h2>{page.heading}</h2>
        {state.page === 0 ? (
          <div className="onboarding__peek">
            {ONBOARDING_PREVIEWS.map((p) => (
              <img key={p.character} src={p.image} width={48} height={48} alt={onboardingTexts.previewAlt} />
            ))}
          </div>
        ) : null}
        <p>
          {page.body.map((line, i) => (
            <Fragment key={i}>
              {i > 0 ? <br /> : null}
              <Phrased text={line} />
            </Fragment>
          ))}
        </p>
        {state.page === 2 ? (
          <p className="onboarding__consent">
            <Phrased text={onboardingTexts.localRecordsNote} />
          </p>
        ) : null}
        <button type="button" className="button button--main" disabled={busy} onClick={state.page === 2 ? onComplete : onNext}>
          {page.button}
        </button>
        {state.error ? (
          <p role="alert">
            <Phrased text={state.error} />
          </p>
        ) : null}
        <div className="onboarding__dots" role="img" aria-label={onboardingTexts.pageDots(state.page + 1)}>
          {[0, 1, 2].map((i) => (
            <span key={i} className={i === state.page ? 'is-current' : undefined} />
          ))}
        </div>
      </div>
    </section>
  );
}

const AVAILABILITY_TEXT = {
  loading: consentTexts.loading,
  unreadable: consentTexts.unreadable,
  unavailable: consentTexts.unavailable,
} as const;

function ConsentStep(props: OnboardingProps) {
  const { state, canChoose, availability, measurementError, measurementLoading, openPrivacy } = props;
  const busy = state.busy;
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), []);
  return (
    <section className="onboarding" aria-label={consentTexts.label}>
      <div className="onboarding__window onboarding__window--measurement" aria-busy={busy}>
        <h2 ref={heading} tabIndex={-1}>
          {consentTexts.heading}
        </h2>
        <div className="onboarding__explanation">
          {consentTexts.paragraphs.map((text) => (
            <p key={text}>
              <Phrased text={text} />
            </p>
          ))}
        </div>
        <a
          className="onboarding__privacy"
          href={PRIVACY_URL}
          target="_blank"
          rel="noopener noreferrer"
          aria-disabled={state.privacyPending || undefined}
          onClick={(e) => {
            if (!openPrivacy) return;
            e.preventDefault();
            openPrivacy();
          }}
        >
          {consentTexts.privacyPolicy}
        </a>
        {state.privacyError ? (
          <p role="alert">
            <Phrased text={consentTexts.privacyError} />
          </p>
        ) : null}
        {state.choiceSaved ? (
          <>
            <p role="status">
              <Phrased text={consentTexts.choiceSaved} />
            </p>
            <button type="button" className="button button--quiet" disabled={busy} onClick={props.onComplete}>
              {consentTexts.retryComplete}
            </button>
          </>
        ) : (
          <>
            {!canChoose && availability ? (
              <p className="onboarding__availability" role="status">
                <Phrased text={AVAILABILITY_TEXT[availability]} />
              </p>
            ) : null}
            <div className="onboarding__choices">
              <button type="button" className="button button--quiet" disabled={busy || !canChoose} onClick={() => props.onChoose(true)}>
                {consentTexts.optIn}
              </button>
              <button type="button" className="button button--quiet" disabled={busy} onClick={() => props.onChoose(false)}>
                {consentTexts.optOut}
              </button>
            </div>
            {measurementError ? (
              <button
                type="button"
                className="button button--quiet onboarding__retry"
                disabled={busy || measurementLoading}
                onClick={props.onRecheck}
              >
                {consentTexts.recheck}
              </button>
            ) : null}
          </>
        )}
        {state.error ? (
          <p role="alert">
            <Phrased text={state.error} />
          </p>
        ) : null}
        {state.canDefer && !busy ? (
          <>
            <p>
              <Phrased text={consentTexts.deferNote} />
            </p>
            <button type="button" className="button button--quiet" onClick={props.onDefer}>
              {consentTexts.defer}
            </button>
          </>
        ) : null}
      </div>
    </section>
  );
}
