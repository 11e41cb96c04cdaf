// The overlay window's only view: the own companion and up to seven others,
// walking, sitting, resting and emoting above the capsule. It takes no
// pointer input and answers the display challenges of usage measurement.
import { memo, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import type { EmoteKind } from '../ports/types';
import { spriteFor, type CharacterId } from '../sprites';
import { fieldTexts } from '../texts';
import { useFieldState } from '../hooks';
import { fieldCompanions, isFieldVisible } from './companions';
import { COMPANION_SIZE, HEAD_ROOM, drawnPose, emoteChip, frameLetter, type MotionPose } from './geometry';
import { FieldModel, initialCompanionView } from './model';
import { cryptoRandom, type RandomSource } from './random';
import { useDisplayAnswers } from './useDisplayAnswers';

const REDUCED_MOTION = '(prefers-reduced-motion: reduce)';

function subscribeReducedMotion(onChange: () => void): () => void {
  const query = typeof window.matchMedia === 'function' ? window.matchMedia(REDUCED_MOTION) : null;
  if (!query) return () => undefined;
  query.addEventListener('change', onChange);
  return () => query.removeEventListener('change', onChange);
}

const readReducedMotion = () => typeof window.matchMedia === 'function' && window.matchMedia(REDUCED_MOTION).matches;

export interface CompanionFieldProps {
  /** Defaults to the platform's cryptographic random source. */
  random?: RandomSource;
  /** Defaults to the platform's reduced-motion preference, read at each redraw. */
  reducedMotion?: boolean;
}

export function CompanionField({ random = cryptoRandom, reducedMotion }: CompanionFieldProps) {
  const state = useFieldState();
  const prefersReducedMotion = useSyncExternalStore(subscribeReducedMotion, readReducedMotion, () => false);
  const reduced = reducedMotion ?? prefersReducedMotion;
  const [model] = useState(() => new FieldModel(random));
  const motion = useSyncExternalStore(model.subscribe, model.getSnapshot);
  const fieldRef = useRef<HTMLElement>(null);

  const visible = isFieldVisible(state.view);
  const companions = fieldCompanions(state);

  // Runs after every render; equal input changes nothing.
  useLayoutEffect(() => {
    model.update({ visible, reducedMotion: reduced, strength: state.strength, companions });
  });
  useEffect(() => () => model.dispose(), [model]);

  useDisplayAnswers(state, fieldRef);

  return (
    <main
      ref={fieldRef}
      className={`field field--${state.strength}`}
      aria-label={fieldTexts.label}
      aria-hidden={visible ? undefined : true}
    >
      {companions.map((companion) => {
        const view = motion.companions.get(companion.key) ?? initialCompanionView(companion.start);
        return (
          <Companion
            key={companion.key}
            self={companion.self}
            character={companion.character}
            x={view.x}
            y={view.y}
            pose={view.pose}
            walkMs={view.walkMs}
            frame={frameLetter(motion.counter, companion.phase, reduced)}
            resting={companion.resting}
            stretching={view.stretching}
            stale={companion.stale}
            chip={view.chip}
          />
        );
      })}
    </main>
  );
}

interface CompanionProps {
  self: boolean;
  character: CharacterId;
  x: number;
  y: number;
  pose: MotionPose;
  walkMs: number;
  frame: 'a' | 'b';
  resting: boolean;
  stretching: boolean;
  stale: boolean;
  chip: EmoteKind | null;
}

const Companion = memo(function Companion(props: CompanionProps) {
  const { sprite, dataPose } = drawnPose(props.pose, props.frame, props.resting, props.stretching);
  const classes = ['field-creature'];
  if (props.resting && !props.stretching) classes.push('is-resting');
  if (props.stretching) classes.push('is-stretching');
  const chip = props.chip ? emoteChip(props.chip) : null;
  return (
    <span
      className={classes.join(' ')}
      style={{
        transform: `translate(${Math.round(props.x)}px, ${Math.round(HEAD_ROOM + props.y)}px)`,
        // The walk glides over exactly its computed duration.
        transitionDuration: `${props.walkMs}ms`,
      }}
    >
      <img
        src={spriteFor(props.character, sprite)}
        width={COMPANION_SIZE}
        height={COMPANION_SIZE}
        alt={props.self ? fieldTexts.self : fieldTexts.member}
        className={props.stale ? 'is-stale' : undefined}
        data-character={props.character}
        data-pose={dataPose}
        data-testid={props.self ? 'field-self' : 'field-member'}
      />
      {chip && (
        <span
          className="field-emote-chip"
          data-testid={props.self ? 'field-emote-self' : 'field-emote-member'}
          style={{ width: chip.width, height: chip.height, left: chip.left, top: chip.top }}
        >
          <img className="field-emote" src={chip.image} alt="" width={chip.imageWidth} height={chip.imageHeight} />
        </span>
      )}
    </span>
  );
});
